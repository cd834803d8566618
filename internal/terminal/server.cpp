#include "internal/terminal/server.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "internal/base/signal.hpp"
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
// to a task of its own, the routes answer it, and an upgraded connection is
// served through this object as its ConnectionHost.
struct Server::Impl final : ConnectionHost {
  explicit Impl(const Config& c)
      : cfg(c),
        csp(contentSecurityPolicyFor(LocalBrowserTerminalHTML(c.LocalConnectPath))),
        listener(ioc, csp, [this](std::shared_ptr<Conn> conn, HTTPRequest req) { onHead(conn, std::move(req)); }),
        routes(
            cfg, csp, listener.Limits(),
            [this](const std::shared_ptr<Conn>& conn, const SessionInfo& info) {
              ServeWebSocketConnection(*this, conn, info);
            },
            [this](const SessionInfo& info, const base::Error& err) { Failed(info, err); }) {}

  const Config& cfg;
  const std::string csp;
  asio::io_context ioc;
  Listener listener;
  Routes routes;

  struct Task {
    std::thread thread;
    base::Signal done;
  };

  mutable std::mutex mu;  // guards the fields below
  bool shuttingDown = false;
  bool served = false;
  base::Signal serveDone;
  std::list<Task> tasks;
  std::set<std::shared_ptr<Conn>> conns;

  // --- tasks ----------------------------------------------------------------

  // Starts `fn` on a thread of its own; false when the server is shutting
  // down or no thread could be made. Finished threads are joined here.
  bool spawn(std::function<void()> fn) {
    std::list<Task> finished;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      auto next = std::next(it);
      if (it->done.IsRaised()) finished.splice(finished.end(), tasks, it);
      it = next;
    }
    for (Task& t : finished) t.thread.join();
    if (shuttingDown) return false;
    tasks.emplace_back();
    Task& task = tasks.back();
    base::Signal done = task.done;
    try {
      task.thread = std::thread([fn = std::move(fn), done]() mutable {
        fn();
        fn = nullptr;  // release what the task held before it counts as finished
        done.Raise();
      });
    } catch (const std::system_error&) {
      tasks.pop_back();
      return false;
    }
    return true;
  }

  void joinAll() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard<std::mutex> lock(mu);
        all.swap(tasks);
      }
      if (all.empty()) return;
      for (Task& t : all) t.thread.join();
    }
  }

  bool track(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (shuttingDown) return false;
    conns.insert(c);
    return true;
  }
  void untrack(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
  }

  // --- one request (its own task) ---------------------------------------------

  void onHead(const std::shared_ptr<Conn>& conn, HTTPRequest req) {
    if (!spawn([this, conn, req = std::move(req)]() mutable { handle(conn, std::move(req)); })) conn->Close();
  }

  void handle(const std::shared_ptr<Conn>& conn, HTTPRequest req) {
    if (!track(conn)) {
      conn->Close();
      return;
    }
    routes.Dispatch(conn, req);
    untrack(conn);
  }

  // --- ConnectionHost ---------------------------------------------------------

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

  bool Spawn(std::function<void()> task) override { return spawn(std::move(task)); }

  // --- serving ----------------------------------------------------------------

  base::Error serve() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shuttingDown) return ErrServerClosed;
      if (!listener.Listening()) return base::NewError("terminal server is not listening");
      if (served) return base::NewError("terminal server already served");
      served = true;
    }
    listener.Start();
    ioc.run();
    serveDone.Raise();
    if (listener.Failure()) return listener.Failure();
    return ErrServerClosed;
  }

  void shutdown() {
    std::vector<std::shared_ptr<Conn>> open;
    bool wasServed;
    {
      std::lock_guard<std::mutex> lock(mu);
      shuttingDown = true;
      wasServed = served;
      open.assign(conns.begin(), conns.end());
    }
    asio::post(ioc, [this] {
      listener.Stop();
      ioc.stop();
    });
    if (wasServed) serveDone.Wait();
    for (auto& c : open) c->Close();
    joinAll();
  }
};

// ---------------------------------------------------------------------------

Server::Server(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(cfg_)) {}

Server::~Server() { Shutdown(); }

base::Error Server::Listen() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  return impl_->listener.Listen(cfg_.Addr);
}

base::Error Server::Serve() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  return impl_->serve();
}

base::Error Server::ListenAndServe() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  if (base::Error err = impl_->listener.Listen(cfg_.Addr)) return err;
  return impl_->serve();
}

std::string Server::BoundAddr() const { return impl_->listener.BoundAddr(); }

void Server::Shutdown() { impl_->shutdown(); }

size_t Server::OpenConnections() const { return impl_->listener.Open(); }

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
