#include "cmd/agent/services.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/agent/remote_terminal_handler.hpp"
#include "cmd/agent/service.hpp"
#include "cmd/agent/shutdown_signal.hpp"
#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/pty/shell_place.hpp"
#include "internal/runner/agent_client.hpp"
#include "internal/runner/shared_tokens.hpp"
#include "internal/terminalbridge/bridge.hpp"

namespace agent {

namespace {

// Every shell the process starts, so that an orderly end can end them all
// (a detached shell stays in the registry and would outlive the agent).
class shellTracker {
 public:
  void Add(const std::shared_ptr<terminal::PTYSession>& s) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(shells_, [](const std::weak_ptr<terminal::PTYSession>& w) { return w.expired(); });
    shells_.push_back(s);
  }
  // Hangs up every live shell and waits until they have ended or `deadline` passed.
  void EndAll(base::TimePoint deadline) {
    std::vector<std::shared_ptr<terminal::PTYSession>> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& w : shells_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    std::vector<base::Signal> ended;
    for (auto& s : live) {
      (void)s->Close();
      base::Signal done;
      ended.push_back(done);
      try {
        std::thread([s, done]() mutable {
          (void)s->Wait();
          done.Raise();
        }).detach();
      } catch (...) {
        done.Raise();  // no waiter: do not wait for this one
      }
    }
    for (auto& d : ended) d.WaitUntil(deadline);
  }

 private:
  std::mutex mu_;  // guards shells_
  std::vector<std::weak_ptr<terminal::PTYSession>> shells_;
};

// What an orderly end has to stop. Filled in as the services start.
class shutdownCoordinator {
 public:
  shutdownCoordinator() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }

  base::Context Context() const { return ctx_; }
  std::shared_ptr<shellTracker> Shells() const { return shells_; }

  void ServicesStarted() {
    std::lock_guard<std::mutex> lock(mu_);
    servicesStarted_ = true;
  }
  void SetServer(terminal::Server* server) {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = server;
  }
  bool Requested() const { return requested_.IsRaised(); }
  // The open LAN connections are checked with the control server again now
  // (the agent logged in anew); nothing when the server is not up yet.
  void ReverifyConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    if (server_) server_->ReverifyNow();
  }

  // On the signal thread: stop polling and the connect phases of rooms, close
  // the listeners and connections, end every shell (which ends the rooms'
  // bridges), give the room tasks a moment to tear down, and exit with 0.
  [[noreturn]] void Run(const char* request) {
    requested_.Raise();
    const base::TimePoint start = base::Clock::now();
    terminal::Server* server = nullptr;
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      server = server_;
      started = servicesStarted_;
    }
    base::Logf("agent shutdown signal=%s", request);
    if (started) {
      cancel_();
      base::Signal serverDone;
      if (server) {
        try {
          std::thread([server, serverDone]() mutable {
            server->Shutdown();
            serverDone.Raise();
          }).detach();
        } catch (...) {
          serverDone.Raise();
        }
      } else {
        serverDone.Raise();
      }
      shells_->EndAll(start + kShellExitBudget);
      serverDone.WaitUntil(start + kShutdownBudget);
      runner::WaitForRoomTasks(start + kShutdownBudget);
    }
    base::Logf("agent stopped request=%s", request);
    std::fflush(nullptr);
    reportServiceStopped(0);
    std::_Exit(0);
  }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<shellTracker> shells_ = std::make_shared<shellTracker>();
  base::Signal requested_;
  mutable std::mutex mu_;  // guards server_ and servicesStarted_
  terminal::Server* server_ = nullptr;
  bool servicesStarted_ = false;
};

shutdownCoordinator& coordinator() {
  static shutdownCoordinator* c = new shutdownCoordinator();  // used until _Exit
  return *c;
}

// The address a browser on this machine opens for a listen address: a
// wildcard or missing host is reached on loopback.
std::string localBrowserHost(const std::string& listenAddr) {
  const size_t colon = listenAddr.rfind(':');
  if (colon == std::string::npos) return listenAddr;
  const std::string host = listenAddr.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1" + listenAddr.substr(colon);
  if (host == "[::]") return "[::1]" + listenAddr.substr(colon);
  return listenAddr;
}

// Once an orderly end is under way, the entry's thread only waits for it.
[[noreturn]] void awaitShutdown() {
  base::Signal::Never().Wait();
  std::_Exit(0);
}

}  // namespace

terminalBridgeBackendConfig terminalBridgeBackendFromEnv() {
  terminalBridgeBackendConfig out;
  const std::string backend = base::ToLower(base::TrimSpace(base::envOrDefault("TERMINAL_BACKEND", kDefaultTerminalBackend)));
  out.useTmux = backend == kTmuxBackend;
  out.tmuxSessionName = base::envOrDefault("TERMINAL_TMUX_SESSION", terminalbridge::kDefaultTmuxSessionName);
  out.tmuxShortPrompt = base::envOrDefault("TERMINAL_SHORT_PROMPT", kDefaultTmuxShortPrompt);
  out.maxShells = static_cast<size_t>(
      base::envIntOrDefault("TERMINAL_MAX_SESSIONS", static_cast<int64_t>(pty::kDefaultMaxShells)));
  return out;
}

terminalServiceSwitches terminalServiceSwitchesFromEnv() {
  terminalServiceSwitches s;
  s.enableTerminalBridge = base::envBoolOrDefaultFalse("AGENT_ENABLE_TERMINAL_BRIDGE");
  s.enableLocalBrowserTerminal = base::envBoolOrDefaultFalse("AGENT_ENABLE_LOCAL_BROWSER_TERMINAL");
  s.enableRemoteTerminalP2P = base::envBoolOrDefaultFalse("AGENT_ENABLE_REMOTE_TERMINAL_P2P");
  return s;
}

base::Result<runner::TerminalSignalingBootstrapResult> remoteTerminalRebootstrap(
    const base::Context& ctx, const runner::Config& cfg, const bootstrapRetryConfig& retryCfg,
    const sessionBootstrapRunner& run) {
  base::Result<runner::SessionBootstrapResult> result = runSessionBootstrapWithRetry(ctx, cfg, run, retryCfg);
  if (!result.ok()) return result.error();
  return runner::TerminalSignalingBootstrapResult{result->AccessToken, result->DeviceID};
}

runner::TerminalSignalingPollConfig buildPollConfig(const runner::SessionBootstrapResult& startup,
                                                    runner::TerminalSignalingRoomHandler handler,
                                                    runner::TerminalSignalingBootstrap rebootstrap) {
  runner::TerminalSignalingPollConfig pollCfg;
  pollCfg.AccessToken = startup.AccessToken;
  pollCfg.DeviceID = startup.DeviceID;
  pollCfg.PollInterval =
      base::envDurationOrDefault("AGENT_REMOTE_TERMINAL_POLL_INTERVAL", kDefaultRemoteTerminalPollInterval);
  pollCfg.HandleAsync = true;
  pollCfg.Handler = std::move(handler);
  pollCfg.OnError = [](const base::Error& err) {
    base::Logf("remote terminal p2p poll failed err=%s", err.Message().c_str());
  };
  pollCfg.Bootstrap = std::move(rebootstrap);
  pollCfg.RebootstrapAfterFailures = base::envIntOrDefault("AGENT_REMOTE_TERMINAL_REBOOTSTRAP_AFTER_FAILURES",
                                                           kDefaultRemoteTerminalRebootstrapAfterFailures);
  return pollCfg;
}

terminalbridge::Config buildServerConfig(const runner::SessionBootstrapResult& startup,
                                         const std::shared_ptr<client::Client>& apiClient,
                                         const terminalBridgeBackendConfig& backend,
                                         const std::shared_ptr<terminalbridge::SharedTerminalManager>& sharedTerminal,
                                         bool enableLocalBrowser,
                                         std::shared_ptr<terminalbridge::AccessTokenSource> tokens) {
  terminalbridge::Config serverCfg;
  serverCfg.Addr = base::envOrDefault("TERMINAL_LISTEN_ADDR", kDefaultTerminalListenAddr);
  serverCfg.AccessToken = startup.AccessToken;
  serverCfg.Tokens = std::move(tokens);
  serverCfg.Client = apiClient;
  serverCfg.UseTmux = backend.useTmux;
  serverCfg.TmuxSessionName = backend.tmuxSessionName;
  serverCfg.TmuxShortPrompt = backend.tmuxShortPrompt;
  serverCfg.SessionRegistry = sharedTerminal->Registry();
  serverCfg.NewSession = [sharedTerminal](const terminal::SessionInfo& info) { return sharedTerminal->NewSession(info); };
  serverCfg.EnableLocalBrowser = enableLocalBrowser;
  return serverCfg;
}

void installShutdownSignals() {
  // A closed log pipe or a peer that went away must end a write with an
  // error, never the whole agent. Shells get the default back when they start.
  ignoreBrokenPipes();
  coordinator();  // made before any request can arrive
  watchShutdownRequests([](const char* request) { coordinator().Run(request); });
}

int runTerminalServices(const runner::Config& cfg, const runner::SessionBootstrapResult& startup,
                        const std::string& localKey) {
  shutdownCoordinator& shutdown = coordinator();
  auto apiClient = std::make_shared<client::Client>(client::New(cfg.ServerURL));
  const terminalBridgeBackendConfig backend = terminalBridgeBackendFromEnv();
  const terminalServiceSwitches switches = terminalServiceSwitchesFromEnv();
  // Before any route or room can start a shell.
  pty::setMaxShells(backend.maxShells);

  // The manager's own registry and default factory, with every shell it
  // starts remembered for an orderly end.
  terminalbridge::Config managerCfg;
  managerCfg.UseTmux = backend.useTmux;
  managerCfg.TmuxSessionName = backend.tmuxSessionName;
  managerCfg.TmuxShortPrompt = backend.tmuxShortPrompt;
  std::shared_ptr<terminalbridge::SharedTerminalManager> defaults = terminalbridge::NewSharedTerminalManager(managerCfg);
  managerCfg.SessionRegistry = defaults->Registry();
  managerCfg.NewSession = [defaults, shells = shutdown.Shells()](const terminal::SessionInfo& info) {
    base::Result<std::shared_ptr<terminal::PTYSession>> s = defaults->NewSession(info);
    if (s.ok()) shells->Add(*s);
    return s;
  };
  std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal =
      terminalbridge::NewSharedTerminalManager(managerCfg);

  if (!switches.enableRemoteTerminalP2P && !switches.serverRuns()) return 0;
  shutdown.ServicesStarted();

  // The agent's current tokens: the server's calls renew them, and a
  // re-bootstrap of the poll loop replaces them.
  client::TokenPair startupTokens;
  startupTokens.AccessToken = startup.AccessToken;
  startupTokens.RefreshToken = startup.RefreshToken;
  auto tokens = std::make_shared<runner::SharedAccessTokens>(std::make_shared<runner::ClientAdapter>(*apiClient),
                                                              std::move(startupTokens));

  if (switches.enableRemoteTerminalP2P) {
    const bootstrapRetryConfig retryCfg = bootstrapRetryConfigFromEnv();
    const base::Context stop = shutdown.Context();
    runner::TerminalSignalingBootstrap rebootstrap = [cfg, retryCfg, stop, tokens] {
      sessionBootstrapRunner run = [tokens](const runner::Config& c) {
        base::Result<runner::SessionBootstrapResult> r = runner::RunSessionBootstrap(c);
        if (r.ok()) {
          client::TokenPair fresh;
          fresh.AccessToken = r->AccessToken;
          fresh.RefreshToken = r->RefreshToken;
          tokens->Replace(fresh);
        }
        return r;
      };
      return remoteTerminalRebootstrap(stop, cfg, retryCfg, run);
    };
    runner::TerminalSignalingPollConfig pollCfg =
        buildPollConfig(startup, bindRemoteTerminalRoomHandler(cfg, sharedTerminal, stop), std::move(rebootstrap));
    // Each room a coroutine on the loop rather than a thread of its own.
    pollCfg.AsyncHandler = bindAsyncRemoteTerminalRoomHandler(cfg, sharedTerminal, stop);
    pollCfg.Rebootstrapped = [] { coordinator().ReverifyConnections(); };
    // The loop's client: the same control API client as the server's.
    auto lister = std::make_shared<runner::ClientAdapter>(*apiClient);

    if (switches.serverRuns()) {
      std::thread([stop, lister, pollCfg] {
        if (base::Error err = runner::RunTerminalSignalingRoomPollLoop(stop, *lister, pollCfg)) {
          base::Logf("remote terminal p2p poll loop stopped err=%s", err.Message().c_str());
        }
      }).detach();
    } else {
      base::Logf("remote terminal p2p polling enabled interval=%s",
                 base::FormatDuration(pollCfg.PollInterval > base::Duration::zero()
                                          ? pollCfg.PollInterval
                                          : runner::kDefaultTerminalSignalingPollInterval)
                     .c_str());
      base::Error err = runner::RunTerminalSignalingRoomPollLoop(stop, *lister, pollCfg);
      if (shutdown.Requested()) awaitShutdown();
      base::Fatal(err ? err.Message() : std::string("remote terminal p2p poll loop stopped"));
    }
  }

  terminalbridge::Config serverCfg =
      buildServerConfig(startup, apiClient, backend, sharedTerminal, switches.enableLocalBrowserTerminal, tokens);
  serverCfg.LocalKey = localKey;
  base::Result<std::unique_ptr<terminal::Server>> server = terminalbridge::NewServer(serverCfg);
  if (!server.ok()) base::Fatalf("terminal bridge init: %s", server.error().Message().c_str());
  shutdown.SetServer(server->get());
  // The one place the key is shown: whoever can read the agent's log is the
  // agent's user, and the page is useless without it.
  if (switches.enableLocalBrowserTerminal) {
    base::Logf("local browser terminal url=http://%s%s?key=%s", localBrowserHost(serverCfg.Addr).c_str(),
               (*server)->config().LocalBrowserPath.c_str(), (*server)->config().LocalKey.c_str());
  }
  // Bound before the line says so: a client that waits for the line (a
  // supervisor, a test) must not find the port closed. A port that cannot be
  // bound ends the agent with the same fatal line as before.
  base::Error err = (*server)->Listen();
  if (!err) {
    base::Logf("terminal bridge listening addr=%s local_browser=%s", serverCfg.Addr.c_str(),
               switches.enableLocalBrowserTerminal ? "true" : "false");
    err = (*server)->Serve();
  }
  if (shutdown.Requested()) awaitShutdown();
  // The server object stays alive: the signal thread may still hold it.
  (void)server->release();
  base::Fatal(err ? err.Message() : std::string("terminal server stopped"));
}

}  // namespace agent
