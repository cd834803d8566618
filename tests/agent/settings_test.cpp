#include "cmd/agent/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/agent/env_guard.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(Settings, DefaultsWhenNothingIsSet) {
  testenv::EnvGuard env;
  runner::Config cfg = bootstrapConfigFromEnv();
  EXPECT_EQ(cfg.ServerURL, "https://control.example.invalid");
  EXPECT_EQ(cfg.Account, "agent@example.invalid");
  EXPECT_EQ(cfg.Password, "");
  EXPECT_EQ(cfg.DeviceName, "MacBook-Pro");
  EXPECT_EQ(cfg.DeviceOSType, "windows");
  EXPECT_EQ(cfg.DeviceFingerprint, "fp_xxx");
  EXPECT_EQ(cfg.AgentVersion, "0.1.0");
  EXPECT_EQ(cfg.LanAddress, "192.168.1.12");
  EXPECT_EQ(cfg.AgentCertFingerprint, "sha256:abcd");
  EXPECT_EQ(cfg.AppDeviceID, "ios_install_001");
  EXPECT_TRUE(cfg.AdvanceSessionStatus);
  EXPECT_FALSE(cfg.DisableSessionTimeline);

  bootstrapRetryConfig r = bootstrapRetryConfigFromEnv();
  EXPECT_EQ(r.InitialBackoff, 2s);
  EXPECT_EQ(r.MaxBackoff, 30s);
  EXPECT_EQ(r.MaxAttempts, 0);
}

TEST(Settings, TextValuesAreTakenAsSet) {
  testenv::EnvGuard env;
  env.Set("SERVER_URL", "http://127.0.0.1:8080/ ");
  env.Set("AGENT_ACCOUNT", "me@example.invalid");
  env.Set("AGENT_PASSWORD", " pass word ");
  env.Set("AGENT_DEVICE_NAME", " Build Box ");
  env.Set("AGENT_DEVICE_FINGERPRINT", "fp-1");
  env.Set("AGENT_VERSION", "9.9.9");
  env.Set("AGENT_LAN_ADDRESS", "10.0.0.7");
  env.Set("AGENT_CERT_FINGERPRINT", "sha256:ffff");
  env.Set("AGENT_APP_DEVICE_ID", "android_1");
  runner::Config cfg = bootstrapConfigFromEnv();
  EXPECT_EQ(cfg.ServerURL, "http://127.0.0.1:8080/ ");
  EXPECT_EQ(cfg.Account, "me@example.invalid");
  EXPECT_EQ(cfg.Password, " pass word ");
  EXPECT_EQ(cfg.DeviceName, " Build Box ");
  EXPECT_EQ(cfg.DeviceFingerprint, "fp-1");
  EXPECT_EQ(cfg.AgentVersion, "9.9.9");
  EXPECT_EQ(cfg.LanAddress, "10.0.0.7");
  EXPECT_EQ(cfg.AgentCertFingerprint, "sha256:ffff");
  EXPECT_EQ(cfg.AppDeviceID, "android_1");
  EXPECT_EQ(cfg.DeviceOSType, "windows");

  // Empty is the same as unset.
  env.Set("SERVER_URL", "");
  env.Set("AGENT_ACCOUNT", "");
  EXPECT_EQ(bootstrapConfigFromEnv().ServerURL, "https://control.example.invalid");
  EXPECT_EQ(bootstrapConfigFromEnv().Account, "agent@example.invalid");
}

TEST(Settings, SwitchWords) {
  struct Case {
    std::string value;
    bool advance;          // AGENT_ADVANCE_SESSION_STATUS
    bool timelineQueried;  // AGENT_QUERY_SESSION_TIMELINE
  };
  const std::vector<Case> cases = {
      {"", true, true},          {" OFF ", false, false}, {"off", false, false}, {"0", false, false},
      {"No", false, false},      {"false", false, false}, {"disabled", true, true}, {"nope", true, true},
      {"1", true, true},         {"yes", true, true},     {"\tFALSE\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    testenv::EnvGuard env;
    env.Set("AGENT_ADVANCE_SESSION_STATUS", c.value);
    env.Set("AGENT_QUERY_SESSION_TIMELINE", c.value);
    runner::Config cfg = bootstrapConfigFromEnv();
    EXPECT_EQ(cfg.AdvanceSessionStatus, c.advance);
    EXPECT_EQ(cfg.DisableSessionTimeline, !c.timelineQueried);
  }
}

TEST(Settings, RetryDurations) {
  struct Case {
    std::string value;
    base::Duration want;
  };
  const std::vector<Case> initial = {
      {"5", 5s},          {"0", 2s},     {"-3s", 2s},         {"abc", 2s},         {"2.5", 2s},
      {" 750ms ", 750ms}, {"1m30s", 90s}, {"1.5s", 1500ms},    {"10MS", 2s},        {"", 2s},
  };
  for (const auto& c : initial) {
    SCOPED_TRACE("initial \"" + c.value + "\"");
    testenv::EnvGuard env;
    env.Set("AGENT_BOOTSTRAP_RETRY_INITIAL", c.value);
    EXPECT_EQ(bootstrapRetryConfigFromEnv().InitialBackoff, c.want);
    EXPECT_EQ(bootstrapRetryConfigFromEnv().MaxBackoff, 30s);
  }
  const std::vector<Case> max = {{"40s", 40s}, {"7", 7s}, {"-1", 30s}, {"x", 30s}, {" 100ms", 100ms}};
  for (const auto& c : max) {
    SCOPED_TRACE("max \"" + c.value + "\"");
    testenv::EnvGuard env;
    env.Set("AGENT_BOOTSTRAP_RETRY_MAX", c.value);
    EXPECT_EQ(bootstrapRetryConfigFromEnv().MaxBackoff, c.want);
    EXPECT_EQ(bootstrapRetryConfigFromEnv().MaxAttempts, 0);
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(Settings, LocalKeyLengthBoundary) {
  EXPECT_FALSE(checkTerminalLocalKey(""));  // unset: a random key per run
  EXPECT_TRUE(checkTerminalLocalKey(std::string(15, 'k')));
  EXPECT_FALSE(checkTerminalLocalKey(std::string(16, 'k')));
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(Settings, PlainHttpOnlyToThisMachine) {
  testenv::EnvGuard env;
  env.Unset("SSL_CERT_FILE");
  env.Unset("AGENT_ALLOW_INSECURE_HTTP");
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://control.example.test", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.10.20.30/api", false},
      {"HTTP://LOCALHOST:1", false},
      {"http://[::1]:8080/", false},
      {"http://user:pw@localhost/", false},
      {"http://control.example.test", true},
      {"http://192.168.1.5:8080", true},
      {"http://127.0.0.1.example.test/", true},  // a name, not the loopback address
      {"http://localhost@evil.example.test/", true},
      {"  http://10.0.0.1 ", true},
  };
  for (const Case& c : cases) {
    base::Error err = checkControlServerTransport(c.url);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.url << ": " << err.Message();
  }
  env.Set("AGENT_ALLOW_INSECURE_HTTP", "1");
  EXPECT_FALSE(checkControlServerTransport("http://control.example.test"));
}

TEST(Settings, AnUnreadableCertificateFileIsNoSilentFallback) {
  testenv::EnvGuard env;
  env.Set("SSL_CERT_FILE", "/nonexistent/ca.pem");
  base::Error err = checkControlServerTransport("https://control.example.test");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("SSL_CERT_FILE names /nonexistent/ca.pem"), std::string::npos) << err.Message();
  env.Set("SSL_CERT_FILE", AGENT_SOURCE_DIR "/README.md");  // readable: whether it holds certificates is curl's to say
  EXPECT_FALSE(checkControlServerTransport("https://control.example.test"));
}

}  // namespace
}  // namespace agent
