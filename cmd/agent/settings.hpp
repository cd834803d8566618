// Start-up settings of the agent, read from the environment once.
#pragma once

#include <string>

#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/runner/bootstrap.hpp"

namespace agent {

// Built-in settings for variables that are unset. The server and account are
// deliberate placeholders (".invalid" never resolves): a real deployment names
// its own with SERVER_URL and AGENT_ACCOUNT. There is no built-in password.
inline constexpr const char* kDefaultServerURL = "https://control.example.invalid";
inline constexpr const char* kDefaultAccount = "agent@example.invalid";
inline constexpr const char* kDefaultDeviceName = "MacBook-Pro";
inline constexpr const char* kDeviceOSType = "windows";
inline constexpr const char* kDefaultDeviceFingerprint = "fp_xxx";
inline constexpr const char* kDefaultAgentVersion = "0.1.0";
inline constexpr const char* kDefaultLanAddress = "192.168.1.12";
inline constexpr const char* kDefaultAgentCertFingerprint = "sha256:abcd";
inline constexpr const char* kDefaultAppDeviceID = "ios_install_001";

// Back-off between failed bootstrap runs.
inline constexpr base::Duration kDefaultRetryInitialBackoff = std::chrono::seconds(2);
inline constexpr base::Duration kDefaultRetryMaxBackoff = std::chrono::seconds(30);

struct bootstrapRetryConfig {
  base::Duration InitialBackoff{};  // first wait; zero or less means 2 s
  base::Duration MaxBackoff{};      // upper bound of the wait; zero or less means 30 s
  int64_t MaxAttempts = 0;          // attempts in all; zero or less means no limit
};

// SERVER_URL, AGENT_ACCOUNT, AGENT_PASSWORD, AGENT_DEVICE_NAME,
// AGENT_DEVICE_FINGERPRINT, AGENT_VERSION, AGENT_LAN_ADDRESS,
// AGENT_CERT_FINGERPRINT, AGENT_APP_DEVICE_ID, AGENT_ADVANCE_SESSION_STATUS and
// AGENT_QUERY_SESSION_TIMELINE, read in this order.
runner::Config bootstrapConfigFromEnv();

// TERMINAL_LOCAL_KEY: the key of the local terminal routes, or empty when the
// terminal server is to make a random one for this run.
std::string terminalLocalKeyFromEnv();

// The shortest TERMINAL_LOCAL_KEY taken: the key is all that stands between
// the machine's other users (or a page in their browser) and a shell.
inline constexpr size_t kMinLocalKeyLength = 16;

// An error for a TERMINAL_LOCAL_KEY that is set but shorter than that.
base::Error checkTerminalLocalKey(const std::string& key);

// An error when the way to the control server would not be what was asked:
// SSL_CERT_FILE set but naming no readable file (the system's authorities
// would be trusted instead), or a plain http:// SERVER_URL to a host other
// than this machine (the password would cross the network in the clear)
// without AGENT_ALLOW_INSECURE_HTTP=1.
base::Error checkControlServerTransport(const std::string& serverURL);

// AGENT_BOOTSTRAP_RETRY_INITIAL and AGENT_BOOTSTRAP_RETRY_MAX; no attempt limit.
bootstrapRetryConfig bootstrapRetryConfigFromEnv();

}  // namespace agent
