// The service settings read from the environment and the records the entry
// builds from them: backend, switches, poll loop and server configuration,
// and the re-bootstrap function.
#include "cmd/agent/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.hpp"

namespace {

using namespace std::chrono_literals;

// Sets variables for one test and restores them afterwards.
class Env {
 public:
  Env(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Backend, SelectionAndNames) {
  struct Case {
    std::optional<std::string> backend, session, prompt;
    bool useTmux;
    std::string wantSession, wantPrompt;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false, "codex", "% "},
      {" TMUX ", std::nullopt, std::nullopt, true, "codex", "% "},
      {"tmux", "", "", true, "codex", "% "},
      {"screen", "work", "$ ", false, "work", "$ "},
      {"", " spaced ", " > ", false, " spaced ", " > "},  // names are not trimmed
      {"\ttmux\n", std::nullopt, std::nullopt, true, "codex", "% "},
      {"tmux2", std::nullopt, std::nullopt, false, "codex", "% "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend.value_or("<unset>"));
    Env env({{"TERMINAL_BACKEND", c.backend}, {"TERMINAL_TMUX_SESSION", c.session}, {"TERMINAL_SHORT_PROMPT", c.prompt}});
    agent::terminalBridgeBackendConfig b = agent::terminalBridgeBackendFromEnv();
    EXPECT_EQ(b.useTmux, c.useTmux);
    EXPECT_EQ(b.tmuxSessionName, c.wantSession);
    EXPECT_EQ(b.tmuxShortPrompt, c.wantPrompt);
  }
}

TEST(Backend, ShellCapFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    size_t want;
  };
  const Case cases[] = {
      {std::nullopt, 64}, {"3", 3}, {" 200 ", 200}, {"0", 64}, {"-5", 64}, {"many", 64}, {"4x", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Env env({{"TERMINAL_MAX_SESSIONS", c.value}});
    EXPECT_EQ(agent::terminalBridgeBackendFromEnv().maxShells, c.want);
  }
}

TEST(Switches, ReadByTheBooleanRule) {
  Env env({{"AGENT_ENABLE_TERMINAL_BRIDGE", " Yes "},
           {"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "maybe"},
           {"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "ON"}});
  agent::terminalServiceSwitches s = agent::terminalServiceSwitchesFromEnv();
  EXPECT_TRUE(s.enableTerminalBridge);
  EXPECT_FALSE(s.enableLocalBrowserTerminal);
  EXPECT_TRUE(s.enableRemoteTerminalP2P);
  EXPECT_TRUE(s.serverRuns());
}

TEST(PollConfig, FromTheStartUpRunAndTheEnvironment) {
  struct Case {
    std::optional<std::string> interval, threshold;
    base::Duration wantInterval;
    int64_t wantThreshold;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1s, 3}, {"250ms", "5", 250ms, 5}, {"2", "0", 2s, 3},
      {"later", "-1", 1s, 3},              {"-1s", "x", 1s, 3},
  };
  runner::SessionBootstrapResult startup;
  startup.AccessToken = "start-token";
  startup.DeviceID = "dev-1";
  for (const auto& c : cases) {
    Env env({{"AGENT_REMOTE_TERMINAL_POLL_INTERVAL", c.interval},
             {"AGENT_REMOTE_TERMINAL_REBOOTSTRAP_AFTER_FAILURES", c.threshold}});
    runner::TerminalSignalingPollConfig cfg = agent::buildPollConfig(
        startup, [](const std::string&, const client::TerminalSignalingRoom&) { return base::Error(); },
        [] { return base::Result<runner::TerminalSignalingBootstrapResult>({"t", "d"}); });
    EXPECT_EQ(cfg.AccessToken, "start-token");
    EXPECT_EQ(cfg.DeviceID, "dev-1");
    EXPECT_EQ(cfg.PollInterval, c.wantInterval);
    EXPECT_EQ(cfg.RebootstrapAfterFailures, c.wantThreshold);
    EXPECT_TRUE(cfg.HandleAsync);
    EXPECT_EQ(cfg.Seen, nullptr);
    EXPECT_TRUE(cfg.Handler);
    EXPECT_TRUE(cfg.Bootstrap);
  }
  // The error callback only writes its line.
  runner::TerminalSignalingPollConfig cfg = agent::buildPollConfig(startup, nullptr, nullptr);
  std::vector<std::string> lines;
  base::SetLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  cfg.OnError(base::NewError("list terminal signaling rooms: boom"));
  base::SetLogSinkForTest(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"remote terminal p2p poll failed err=list terminal signaling rooms: boom"}));
}

TEST(ServerConfig, SharesTheManagerAndKeepsTheStartUpToken) {
  runner::SessionBootstrapResult startup;
  startup.AccessToken = "start-token";
  auto api = std::make_shared<client::Client>(client::New("http://127.0.0.1:9/"));
  terminalbridge::Config mcfg;
  int made = 0;
  mcfg.NewSession = [&](const terminal::SessionInfo&) -> base::Result<std::shared_ptr<terminal::PTYSession>> {
    made++;
    return base::NewError("no shell in this test");
  };
  auto manager = terminalbridge::NewSharedTerminalManager(mcfg);
  agent::terminalBridgeBackendConfig backend{true, "work", "$ "};
  for (std::optional<std::string> addr : {std::optional<std::string>(), std::optional<std::string>("0.0.0.0:9999")}) {
    Env env({{"TERMINAL_LISTEN_ADDR", addr}});
    terminalbridge::Config cfg = agent::buildServerConfig(startup, api, backend, manager, true);
    EXPECT_EQ(cfg.Addr, addr.value_or("127.0.0.1:18081"));
    EXPECT_EQ(cfg.AccessToken, "start-token");
    EXPECT_EQ(cfg.Client, api);
    EXPECT_TRUE(cfg.UseTmux);
    EXPECT_EQ(cfg.TmuxSessionName, "work");
    EXPECT_EQ(cfg.TmuxShortPrompt, "$ ");
    EXPECT_EQ(cfg.SessionRegistry, manager->Registry());
    EXPECT_TRUE(cfg.EnableLocalBrowser);
    ASSERT_TRUE(cfg.NewSession);
    EXPECT_FALSE(cfg.NewSession(terminal::SessionInfo{}).ok());
  }
  EXPECT_EQ(made, 2);  // the server's factory is the manager's
}

TEST(Rebootstrap, ReturnsTheRunsTokenAndDeviceAndRetriesFailures) {
  runner::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:9";
  agent::bootstrapRetryConfig retry{1ms, 2ms, 0};
  int calls = 0;
  auto run = [&](const runner::Config&) -> base::Result<runner::SessionBootstrapResult> {
    if (++calls < 3) return base::NewError("login: refused");
    runner::SessionBootstrapResult r;
    r.AccessToken = "fresh";
    r.DeviceID = "dev-2";
    return r;
  };
  std::vector<std::string> lines;
  base::SetLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto result = agent::remoteTerminalRebootstrap(base::Context::Background(), cfg, retry, run);
  base::SetLogSinkForTest(nullptr);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->AccessToken, "fresh");
  EXPECT_EQ(result->DeviceID, "dev-2");
  EXPECT_EQ(calls, 3);
  // The retry lines of the start-up retry; no completion line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "agent bootstrap retry recovered attempt=3");

  // When the process ends during the waits, the error comes back.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto failing = [&](const runner::Config&) -> base::Result<runner::SessionBootstrapResult> {
    cancel();
    return base::NewError("login: refused");
  };
  base::SetLogSinkForTest([](std::string_view) {});
  auto ended = agent::remoteTerminalRebootstrap(ctx, cfg, retry, failing);
  base::SetLogSinkForTest(nullptr);
  EXPECT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(base::ErrCanceled));
}

}  // namespace
