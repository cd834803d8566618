#include "internal/terminal/server.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/base/loop.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/terminal/browser_ui.hpp"
#include "internal/terminal/connection.hpp"
#include "internal/terminal/listener.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/routes.hpp"

namespace terminal {

const base::Error ErrAuthCallbackRequired = base::NewError("terminal auth callback is required");
const base::Error ErrServerClosed = base::NewError("http: server closed");

namespace asio = boost::asio;

// The server ties the parts together: the listener hands each complete head
// to a coroutine on a strand of its connection, the routes answer it, and an
// upgraded connection is served through this object as its ConnectionHost.
// All of it runs on the process's event loop; Serve's caller only waits. The
// calls that may block run on two small fixed pools.
struct Server::Impl final : ConnectionHost {
  explicit Impl(const Config& c)
      : cfg(c),
        csp(contentSecurityPolicyFor(LocalBrowserTerminalHTML(c.LocalConnectPath))),
        listener(std::make_shared<Listener>(
            base::Loop::Shared().Context(), csp,
            [this](std::shared_ptr<Conn> conn, HTTPRequest req) { onHead(conn, std::move(req)); },
            [this] { stopServing.Raise(); })),
        routes(cfg, csp, listener->Limits(), authPool, *this) {}

  const Config& cfg;
  const std::string csp;
  std::shared_ptr<Listener> listener;
  // Raised when Serve is to return: the listener failed, or shutting down
  // has drained every connection.
  base::Signal stopServing;
  base::WorkerPool authPool{"term-auth", kAuthCheckThreads, kMaxRequestHeads};
  // Each connection has at most two calls outstanding (its reader's and its
  // output pump's), and a head one while it is being answered.
  base::WorkerPool callPool{"term-call", kSessionCallThreads, 2 * kMaxUpgradedConnections + kMaxRequestHeads};
  Routes routes;

  mutable std::mutex mu;  // guards the fields below
  bool shuttingDown = false;
  bool shutDown = false;  // shutdown has run (the destructor calls it again)
  bool served = false;
  base::Signal serveDone;
  base::Signal drained;  // raised once shutting down with no connection left
  // Connections handed to the routes, until their objects go.
  std::unordered_map<const Conn*, std::weak_ptr<Conn>> conns;

  bool track(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (shuttingDown) return false;
    conns.emplace(c.get(), c);
    c->SetTracker(std::make_unique<Slot>([this, raw = c.get()] { untrack(raw); }));
    return true;
  }
  // When the connection object goes: nothing of it refers to the server any more.
  void untrack(const Conn* c) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mu);
      conns.erase(c);
      last = shuttingDown && conns.empty();
    }
    // Raised with nothing of ours held: the server may be gone right after.
    if (last) drained.Raise();
  }

  // --- one request (on the io thread) -----------------------------------------

  void onHead(const std::shared_ptr<Conn>& conn, HTTPRequest req) {
    if (!track(conn)) {
      asio::post(conn->strand(), [conn] { conn->Close(); });
      return;
    }
    asio::co_spawn(conn->strand(), handle(conn, std::move(req)), asio::detached);
  }

  asio::awaitable<void> handle(std::shared_ptr<Conn> conn, HTTPRequest req) {
    co_await routes.Dispatch(conn, std::move(req));
  }

  // --- ConnectionHost (called on callPool) -------------------------------------

  base::Result<std::shared_ptr<PTYSession>> Attach(const SessionInfo& info) override {
    if (cfg.SessionRegistry) return cfg.SessionRegistry->Attach(info, cfg.NewSession);
    return cfg.NewSession(info);
  }

  void Detach(const SessionInfo& info, PTYSession& session) override {
    if (cfg.SessionRegistry) {
      if (cfg.Hooks.Detached) cfg.Hooks.Detached(info);
    } else {
      (void)session.Close();
      if (cfg.Hooks.Closed) cfg.Hooks.Closed(info);
    }
  }

  void Terminate(const SessionInfo& info, PTYSession& session) override {
    if (cfg.SessionRegistry) {
      (void)cfg.SessionRegistry->Terminate(info);
    } else {
      (void)session.Close();
    }
    if (cfg.Hooks.Closed) cfg.Hooks.Closed(info);
  }

  void Started(const SessionInfo& info) override {
    if (cfg.Hooks.Started) cfg.Hooks.Started(info);
  }

  void Failed(const SessionInfo& info, const base::Error& err) override {
    if (err && cfg.Hooks.Error) cfg.Hooks.Error(info, err);
  }

  base::WorkerPool& Calls() override { return callPool; }

  // --- serving ----------------------------------------------------------------

  base::Error serve() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shuttingDown) return ErrServerClosed;
      if (!listener->Listening()) return base::NewError("terminal server is not listening");
      if (served) return base::NewError("terminal server already served");
      served = true;
    }
    listener->Start();
    stopServing.Wait();
    serveDone.Raise();
    if (base::Error failure = listener->Failure()) return failure;
    return ErrServerClosed;
  }

  void shutdown() {
    std::vector<std::shared_ptr<Conn>> open;
    bool wasServed;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutDown) return;
      shutDown = true;
      shuttingDown = true;
      wasServed = served;
      for (auto& [raw, weak] : conns) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    // No head is handed on after this; every open connection ends through
    // its own end action.
    listener->Stop();
    routes.StopReverifying();
    for (auto& c : open) c->CloseSoon();
    open.clear();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (conns.empty()) drained.Raise();
    }
    drained.Wait();
    stopServing.Raise();
    if (wasServed) serveDone.Wait();
  }
};

// ---------------------------------------------------------------------------

Server::Server(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(cfg_)) {}

Server::~Server() { Shutdown(); }

base::Error Server::Listen() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  return impl_->listener->Listen(cfg_.Addr);
}

base::Error Server::Serve() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  return impl_->serve();
}

base::Error Server::ListenAndServe() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  if (base::Error err = impl_->listener->Listen(cfg_.Addr)) return err;
  return impl_->serve();
}

std::string Server::BoundAddr() const { return impl_->listener->BoundAddr(); }

void Server::Shutdown() { impl_->shutdown(); }

void Server::ReverifyNow() { impl_->routes.ReverifyNow(); }

size_t Server::OpenConnections() const { return impl_->listener->Open(); }

const std::string& Server::ContentSecurityPolicy() const { return impl_->csp; }

namespace {

// A hook that forwards to `target` when it is set and does nothing otherwise.
template <class Hook>
Hook forwardTo(Hook target) {
  return [target = std::move(target)](const auto&... args) {
    if (target) target(args...);
  };
}

}  // namespace

std::unique_ptr<Server> NewServer(Config cfg) {
  if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultAddr);
  if (cfg.Path.empty()) cfg.Path = std::string(kDefaultConnectPath);
  if (cfg.LocalBrowserPath.empty()) cfg.LocalBrowserPath = std::string(kDefaultLocalBrowserPath);
  if (cfg.LocalConnectPath.empty()) cfg.LocalConnectPath = std::string(kDefaultLocalConnectPath);
  if (!cfg.LocalAuth) cfg.LocalAuth = loopbackOnlyLocalAuth;
  if (!cfg.Now) cfg.Now = [] { return std::chrono::steady_clock::now(); };
  if (cfg.ReverifyInterval <= std::chrono::steady_clock::duration::zero()) cfg.ReverifyInterval = kDefaultReverifyInterval;
  if (!cfg.AuthRefused) cfg.AuthRefused = [](const base::Error&) { return true; };
  if (cfg.LocalKey.empty()) {
    // Without random bytes the key stays empty, which admits nobody.
    if (auto key = NewLocalKey()) cfg.LocalKey = std::move(*key);
  }
  if (!cfg.NewSession) cfg.NewSession = [](const SessionInfo&) { return StartPTYSession(pty::Config{}); };
  if (!cfg.Auth && cfg.Validate) {
    cfg.Auth = [validate = cfg.Validate](const AuthRequest& r) {
      return validate(SessionInfo{r.SessionID, r.TaskID, r.RegistryKey, r.LanToken, r.AppDeviceID, r.RemoteAddr,
                                  r.TmuxSession, r.TmuxWindow});
    };
  }
  Hooks& h = cfg.Hooks;
  const Callbacks& cb = cfg.Callbacks;
  if (!h.Started && !h.Detached && !h.Closed && !h.Error &&
      (cb.OnStarted || cb.OnDetached || cb.OnClosed || cb.OnError)) {
    h.Started = forwardTo(cb.OnStarted);
    h.Detached = forwardTo(cb.OnDetached);
    h.Closed = forwardTo(cb.OnClosed);
    h.Error = forwardTo(cb.OnError);
    h.OnStarted = nullptr;
    h.OnDetached = nullptr;
    h.OnClosed = nullptr;
    h.OnError = nullptr;
  }
  if (!h.Started && h.OnStarted) h.Started = forwardTo(h.OnStarted);
  if (!h.Detached && h.OnDetached) h.Detached = forwardTo(h.OnDetached);
  if (!h.Closed && h.OnClosed) h.Closed = forwardTo(h.OnClosed);
  if (!h.Error && h.OnError) h.Error = forwardTo(h.OnError);
  return std::unique_ptr<Server>(new Server(std::move(cfg)));
}

}  // namespace terminal
