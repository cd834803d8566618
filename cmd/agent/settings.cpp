#include "cmd/agent/settings.hpp"

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"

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

bootstrapRetryConfig bootstrapRetryConfigFromEnv() {
  bootstrapRetryConfig r;
  r.InitialBackoff = base::envDurationOrDefault("AGENT_BOOTSTRAP_RETRY_INITIAL", kDefaultRetryInitialBackoff);
  r.MaxBackoff = base::envDurationOrDefault("AGENT_BOOTSTRAP_RETRY_MAX", kDefaultRetryMaxBackoff);
  r.MaxAttempts = 0;
  return r;
}

}  // namespace agent
