// What every test that runs the agent binary needs: the variables it must not
// inherit from the environment the tests were started in, and a free port for
// the terminal endpoint (the agent logs its configured address, so a test has
// to choose it rather than ask for port 0).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define AGENT_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define AGENT_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AGENT_TEST_UNDER_TSAN 1
#endif
#endif

namespace support {

inline const std::vector<std::string> kAgentVariables = {
    "SERVER_URL", "AGENT_ACCOUNT", "AGENT_PASSWORD", "AGENT_DEVICE_NAME", "AGENT_DEVICE_FINGERPRINT",
    "AGENT_VERSION", "AGENT_LAN_ADDRESS", "AGENT_CERT_FINGERPRINT", "AGENT_APP_DEVICE_ID",
    "AGENT_ADVANCE_SESSION_STATUS", "AGENT_QUERY_SESSION_TIMELINE", "AGENT_BOOTSTRAP_RETRY_INITIAL",
    "AGENT_BOOTSTRAP_RETRY_MAX", "TERMINAL_BACKEND", "TERMINAL_TMUX_SESSION", "TERMINAL_SHORT_PROMPT",
    "AGENT_ENABLE_TERMINAL_BRIDGE", "AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "AGENT_ENABLE_REMOTE_TERMINAL_P2P",
    "AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "AGENT_REMOTE_TERMINAL_REBOOTSTRAP_AFTER_FAILURES",
    "TERMINAL_LISTEN_ADDR", "AGENT_REMOTE_TERMINAL_CONNECT_TIMEOUT", "AGENT_WEBRTC_DEBUG_LOGS", "TERMINAL_SHELL",
    "TERMINAL_LOCAL_KEY"};

// The local routes' key of an agent under test (TERMINAL_LOCAL_KEY), fixed so
// that a test can build its local URLs before the agent logs its own.
inline constexpr const char* kTestLocalKey = "agent-test-local-key_2b7f0c";

// Sets TERMINAL_LOCAL_KEY to kTestLocalKey.
inline void SetTestLocalKey(std::map<std::string, std::string>& setEnv) { setEnv["TERMINAL_LOCAL_KEY"] = kTestLocalKey; }

// A loopback port that was free a moment ago; 0 when none could be had.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// What a bound on the agent's resident memory is multiplied by: ThreadSanitizer
// keeps several bytes of shadow state, which count as resident, for every
// byte the program touches; AddressSanitizer's allocator keeps caches and
// size-class regions of its own besides its (here small) quarantine.
#ifdef AGENT_TEST_UNDER_TSAN
inline constexpr long kResidentMemoryScale = 4;
#elif defined(AGENT_TEST_UNDER_ASAN)
inline constexpr long kResidentMemoryScale = 2;
#else
inline constexpr long kResidentMemoryScale = 1;
#endif

// For tests that bound the agent's resident memory. AddressSanitizer parks
// freed blocks in a quarantine (256 MiB by default) that stays resident, so a
// busy agent would seem to grow without any queue of its own growing; a small
// quarantine keeps the figure about the agent while recent frees are still
// checked for use after free. Adds nothing in a normal build.
inline void BoundSanitizerMemory(std::map<std::string, std::string>& setEnv) {
#ifdef AGENT_TEST_UNDER_ASAN
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  options += "quarantine_size_mb=1:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=100";
  setEnv["ASAN_OPTIONS"] = options;
#else
  (void)setEnv;
#endif
}

}  // namespace support
