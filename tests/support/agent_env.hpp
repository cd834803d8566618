// What every test that runs the agent binary needs: the variables it must not
// inherit from the environment the tests were started in, and a free port for
// the terminal endpoint (the agent logs its configured address, so a test has
// to choose it rather than ask for port 0).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace support {

inline const std::vector<std::string> kAgentVariables = {
    "SERVER_URL", "AGENT_ACCOUNT", "AGENT_PASSWORD", "AGENT_DEVICE_NAME", "AGENT_DEVICE_FINGERPRINT",
    "AGENT_VERSION", "AGENT_LAN_ADDRESS", "AGENT_CERT_FINGERPRINT", "AGENT_APP_DEVICE_ID",
    "AGENT_ADVANCE_SESSION_STATUS", "AGENT_QUERY_SESSION_TIMELINE", "AGENT_BOOTSTRAP_RETRY_INITIAL",
    "AGENT_BOOTSTRAP_RETRY_MAX", "TERMINAL_BACKEND", "TERMINAL_TMUX_SESSION", "TERMINAL_SHORT_PROMPT",
    "AGENT_ENABLE_TERMINAL_BRIDGE", "AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "AGENT_ENABLE_REMOTE_TERMINAL_P2P",
    "AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "AGENT_REMOTE_TERMINAL_REBOOTSTRAP_AFTER_FAILURES",
    "TERMINAL_LISTEN_ADDR", "AGENT_REMOTE_TERMINAL_CONNECT_TIMEOUT", "AGENT_WEBRTC_DEBUG_LOGS", "TERMINAL_SHELL"};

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

}  // namespace support
