#include "cmd/agent/settings.hpp"

#include <cstdlib>
#include <fstream>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/terminal/local_access.hpp"

namespace agent {

runner::Config bootstrapConfigFromEnv() {
  runner::Config cfg;
  cfg.ServerURL = base::envOrDefault("SERVER_URL", kDefaultServerURL);
  cfg.Account = base::envOrDefault("AGENT_ACCOUNT", kDefaultAccount);
  cfg.Password = base::envOrDefault("AGENT_PASSWORD", "");
  cfg.DeviceName = base::envOrDefault("AGENT_DEVICE_NAME", kDefaultDeviceName);
  cfg.DeviceOSType = kDeviceOSType;
  cfg.DeviceFingerprint = base::envOrDefault("AGENT_DEVICE_FINGERPRINT", kDefaultDeviceFingerprint);
  cfg.AgentVersion = base::envOrDefault("AGENT_VERSION", kDefaultAgentVersion);
  cfg.LanAddress = base::envOrDefault("AGENT_LAN_ADDRESS", kDefaultLanAddress);
  cfg.AgentCertFingerprint = base::envOrDefault("AGENT_CERT_FINGERPRINT", kDefaultAgentCertFingerprint);
  cfg.AppDeviceID = base::envOrDefault("AGENT_APP_DEVICE_ID", kDefaultAppDeviceID);
  cfg.AdvanceSessionStatus = base::envBoolOrDefaultTrue("AGENT_ADVANCE_SESSION_STATUS");
  cfg.DisableSessionTimeline = !base::envBoolOrDefaultTrue("AGENT_QUERY_SESSION_TIMELINE");
  return cfg;
}

std::string terminalLocalKeyFromEnv() { return base::envOrDefault("TERMINAL_LOCAL_KEY", ""); }

base::Error checkTerminalLocalKey(const std::string& key) {
  if (key.empty() || key.size() >= kMinLocalKeyLength) return {};
  // The length, never the key.
  return base::NewError(base::Sprintf(
      "TERMINAL_LOCAL_KEY has %zu characters, fewer than %zu: set a longer one, or none for a random key per run",
      key.size(), kMinLocalKeyLength));
}

namespace {

// The "host:port" of a URL: after the scheme and any user, before the path.
std::string urlAuthority(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace

base::Error checkControlServerTransport(const std::string& serverURL) {
  const char* ca = std::getenv("SSL_CERT_FILE");
  if (ca != nullptr && *ca != '\0') {
    std::ifstream in(ca, std::ios::binary);
    char first = 0;
    if (!in || !in.get(first)) {
      return base::NewError(base::Sprintf(
          "SSL_CERT_FILE names %s, which is no readable file of certificate authorities: unset it to trust the "
          "system's",
          ca));
    }
  }
  const std::string url = base::ToLower(base::TrimSpace(serverURL));
  if (url.rfind("http://", 0) == 0 && !terminal::isLoopbackHost(urlAuthority(url)) &&
      !base::envBoolOrDefaultFalse("AGENT_ALLOW_INSECURE_HTTP")) {
    return base::NewError("SERVER_URL is plain http:// to " + urlAuthority(url) +
                          ", another machine: the password and tokens would cross the network unencrypted "
                          "(use https://, or set AGENT_ALLOW_INSECURE_HTTP=1)");
  }
  return {};
}

bootstrapRetryConfig bootstrapRetryConfigFromEnv() {
  bootstrapRetryConfig r;
  r.InitialBackoff = base::envDurationOrDefault("AGENT_BOOTSTRAP_RETRY_INITIAL", kDefaultRetryInitialBackoff);
  r.MaxBackoff = base::envDurationOrDefault("AGENT_BOOTSTRAP_RETRY_MAX", kDefaultRetryMaxBackoff);
  r.MaxAttempts = 0;
  return r;
}

}  // namespace agent
