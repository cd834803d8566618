// The terminal services after a successful start-up bootstrap: which run is
// decided by three switches; the control API client and the shared terminal
// manager are made once and shared by both. Also the process's orderly end on
// SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/agent/bootstrap_retry.hpp"
#include "cmd/agent/settings.hpp"
#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/result.hpp"
#include "internal/client/client.hpp"
#include "internal/pty/constants.hpp"
#include "internal/runner/bootstrap.hpp"
#include "internal/runner/poll_loop.hpp"
#include "internal/terminal/server.hpp"
#include "internal/terminalbridge/manager.hpp"

namespace agent {

inline constexpr const char* kDefaultTerminalBackend = "pty";
inline constexpr const char* kTmuxBackend = "tmux";
inline constexpr const char* kDefaultTmuxShortPrompt = "% ";
inline constexpr const char* kDefaultTerminalListenAddr = "127.0.0.1:18081";
inline constexpr base::Duration kDefaultRemoteTerminalPollInterval = std::chrono::seconds(1);
inline constexpr int64_t kDefaultRemoteTerminalRebootstrapAfterFailures = 3;

// How long an orderly end may take in all, and the share of it that the
// shells get to exit after their hang-up (their kill follows after 500 ms).
inline constexpr base::Duration kShutdownBudget = std::chrono::milliseconds(1800);
inline constexpr base::Duration kShellExitBudget = std::chrono::milliseconds(1200);

struct terminalBridgeBackendConfig {
  bool useTmux = false;
  std::string tmuxSessionName;
  std::string tmuxShortPrompt;
  // Shells the process runs at once, over every route and the rooms.
  size_t maxShells = pty::kDefaultMaxShells;
};

// TERMINAL_BACKEND (trimmed, lower-cased; "tmux" selects tmux),
// TERMINAL_TMUX_SESSION ("codex") and TERMINAL_SHORT_PROMPT ("% "), untrimmed;
// TERMINAL_MAX_SESSIONS, a positive whole number (else 64).
terminalBridgeBackendConfig terminalBridgeBackendFromEnv();

// The switches, read once.
struct terminalServiceSwitches {
  bool enableTerminalBridge = false;        // AGENT_ENABLE_TERMINAL_BRIDGE
  bool enableLocalBrowserTerminal = false;  // AGENT_ENABLE_LOCAL_BROWSER_TERMINAL
  bool enableRemoteTerminalP2P = false;     // AGENT_ENABLE_REMOTE_TERMINAL_P2P
  bool serverRuns() const { return enableTerminalBridge || enableLocalBrowserTerminal; }
};
terminalServiceSwitches terminalServiceSwitchesFromEnv();

// A complete bootstrap run with unlimited attempts and the back-off read for
// the poll loop; its access token and device id, or the error. `ctx` ends the
// waits between attempts (the process's shutdown).
base::Result<runner::TerminalSignalingBootstrapResult> remoteTerminalRebootstrap(
    const base::Context& ctx, const runner::Config& cfg, const bootstrapRetryConfig& retryCfg,
    const sessionBootstrapRunner& run);

// The poll loop's configuration: AGENT_REMOTE_TERMINAL_POLL_INTERVAL and
// AGENT_REMOTE_TERMINAL_REBOOTSTRAP_AFTER_FAILURES, asynchronous handling,
// the logging error callback and the given handler and re-bootstrap.
runner::TerminalSignalingPollConfig buildPollConfig(const runner::SessionBootstrapResult& startup,
                                                    runner::TerminalSignalingRoomHandler handler,
                                                    runner::TerminalSignalingBootstrap rebootstrap);

// The terminal server's bridge configuration. Its access token is the
// start-up one; with `tokens` the server's calls follow the agent's current
// token instead (renewals and re-bootstraps), as they must once the start-up
// token expires.
terminalbridge::Config buildServerConfig(const runner::SessionBootstrapResult& startup,
                                         const std::shared_ptr<client::Client>& apiClient,
                                         const terminalBridgeBackendConfig& backend,
                                         const std::shared_ptr<terminalbridge::SharedTerminalManager>& sharedTerminal,
                                         bool enableLocalBrowser,
                                         std::shared_ptr<terminalbridge::AccessTokenSource> tokens = nullptr);

// Starts watching for the platform's end requests (SIGINT and SIGTERM; on
// Windows Ctrl-C, Ctrl-Break and closing the console). Call it first in main,
// before any other thread exists: on POSIX every thread inherits the signal
// mask it sets. Before the services run, a request ends the process at once;
// afterwards it stops them in order.
void installShutdownSignals();

// Runs what the switches ask for. Returns the exit status when nothing is
// switched on; otherwise it does not return (the services run until a fatal
// line or an orderly end on a signal).
// `localKey` is TERMINAL_LOCAL_KEY as read at start (empty: a random one).
int runTerminalServices(const runner::Config& cfg, const runner::SessionBootstrapResult& startup,
                        const std::string& localKey);

}  // namespace agent
