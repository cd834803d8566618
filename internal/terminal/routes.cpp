#include "internal/terminal/routes.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/loop.hpp"

#include "internal/base/strings.hpp"
#include "internal/terminal/browser_ui.hpp"
#include "internal/terminal/host_port.hpp"
#include "internal/terminal/server.hpp"

namespace terminal {

namespace asio = boost::asio;

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusMethodNotAllowed = 405;
constexpr int kStatusTooManyRequests = 429;
constexpr int kStatusServiceUnavailable = 503;

// Keeps the 101 reply that writeHandshake would write.
struct HandshakeText final : ByteWriter {
  base::Error Write(std::string_view data) override {
    text.append(data);
    return base::Error();
  }
  std::string text;
};

std::string replaceSeparators(std::string s) {
  for (char& c : s) {
    if (c == ':' || c == '/') c = '-';
  }
  return s;
}

}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexDigitValue(s[i + 1]);
      int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Query::Query(std::string_view raw) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::string();
}

bool splitTarget(HTTPRequest& req) {
  std::string_view target = req.Target;
  // Absolute form: drop the scheme and authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && base::EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) return false;
  req.Path = std::move(*path);
  req.RawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

// --- failed token checks --------------------------------------------------------

bool FailedAuths::Begin(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(prefix);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxTrackedAuthPeers) makeRoom();
    it = peers_.emplace(prefix, Window{now_(), 0, 0}).first;
  }
  Window& w = it->second;
  if (expired(w)) w = Window{now_(), 0, w.running};
  if (w.failures + w.running >= kMaxFailedAuthsPerPeer) return false;
  ++w.running;
  return true;
}

void FailedAuths::End(const std::string& prefix, bool failed) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(prefix);
  if (it == peers_.end()) {
    if (!failed) return;
    if (peers_.size() >= kMaxTrackedAuthPeers) makeRoom();
    it = peers_.emplace(prefix, Window{now_(), 0, 1}).first;
  }
  Window& w = it->second;
  if (w.running > 0) --w.running;
  if (failed) ++w.failures;
  if (w.failures == 0 && w.running == 0) peers_.erase(it);
}

bool FailedAuths::expired(const Window& w) const { return now_() - w.start >= kFailedAuthWindow; }

void FailedAuths::makeRoom() {
  std::erase_if(peers_, [this](const auto& kv) { return kv.second.running == 0 && expired(kv.second); });
  if (peers_.size() < kMaxTrackedAuthPeers) return;
  auto oldest = peers_.begin();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second.start < oldest->second.start) oldest = it;
  }
  peers_.erase(oldest);
}

// --- routes -----------------------------------------------------------------------

Routes::Routes(const Config& cfg, const std::string& csp, ConnLimits& limits, base::WorkerPool& authPool,
               ConnectionHost& host)
    : cfg_(cfg),
      csp_(csp),
      limits_(limits),
      authQueue_(std::make_shared<AuthQueue>(base::Loop::Shared().Context(), authPool)),
      reverifier_(std::make_shared<Reverifier>(base::Loop::Shared().Context(), authQueue_, cfg.Auth, cfg.AuthRefused,
                                               cfg.ReverifyInterval)),
      host_(host),
      local_(cfg.LocalAuth, cfg.LocalKey),
      failedAuths_(cfg.Now),
      failedKeys_(cfg.Now) {}

std::optional<Routes::Route> Routes::route(const std::string& path) const {
  if (path == cfg_.Path) return Route::kConnect;
  if (cfg_.EnableLocalBrowser) {
    if (path == cfg_.LocalBrowserPath) return Route::kLocalBrowser;
    if (path == cfg_.LocalConnectPath) return Route::kLocalConnect;
  }
  return std::nullopt;
}

asio::awaitable<void> Routes::reply(const std::shared_ptr<Conn>& conn, int status, std::string_view contentType,
                                    std::string body) {
  const std::string text = replyText(status, contentType, std::move(body), csp_);
  if (!co_await conn->Write(text)) co_await conn->CloseAfterReply();
  conn->Close();
}

asio::awaitable<void> Routes::replyError(const std::shared_ptr<Conn>& conn, int status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  co_await reply(conn, status, "text/plain; charset=utf-8", std::move(body));
}

asio::awaitable<void> Routes::Dispatch(std::shared_ptr<Conn> conn, HTTPRequest req) {
  if (!splitTarget(req)) co_return co_await replyError(conn, kStatusBadRequest, "400 Bad Request");
  auto r = route(req.Path);
  if (!r) co_return co_await replyError(conn, kStatusNotFound, "404 page not found");
  if (req.Method != "GET") co_return co_await replyError(conn, kStatusMethodNotAllowed, "method not allowed");
  switch (*r) {
    case Route::kConnect: co_return co_await handleConnect(conn, req);
    case Route::kLocalBrowser: co_return co_await handleLocalBrowser(conn, req);
    case Route::kLocalConnect: co_return co_await handleLocalConnect(conn, req);
  }
}

asio::awaitable<void> Routes::handleConnect(const std::shared_ptr<Conn>& conn, const HTTPRequest& req) {
  Query q(req.RawQuery);
  SessionInfo info;
  info.SessionID = q.Get("session_id");
  info.TaskID = q.Get("task_id");
  info.RegistryKey = q.Get("registry_key");
  info.LanToken = q.Get("lan_token");
  info.AppDeviceID = q.Get("app_device_id");
  info.RemoteAddr = req.RemoteAddr;
  info.TmuxSession = q.Get("tmux_session");
  info.TmuxWindow = q.Get("tmux_window");
  if (info.SessionID.empty() || info.LanToken.empty() || info.AppDeviceID.empty()) {
    co_return co_await replyError(conn, kStatusBadRequest, "missing terminal auth query");
  }
  // An address that keeps failing is not asked about any more for a while:
  // the server is no oracle for guessing tokens and no amplifier against
  // the control server that checks them.
  const std::string prefix = peerPrefix(req.RemoteAddr);
  if (!failedAuths_.Begin(prefix)) co_return co_await replyError(conn, kStatusTooManyRequests, "too many requests");
  AuthRequest ar{info.SessionID,   info.TaskID,     info.RegistryKey, info.LanToken,
                 info.AppDeviceID, info.RemoteAddr, info.TmuxSession, info.TmuxWindow};
  // The check asks the control server and may take seconds: off the loop,
  // in its prefix's turn.
  // Named, not a temporary in the co_await: GCC 12 may destroy such a
  // temporary twice.
  std::function<base::Error()> call = [this, ar] { return cfg_.Auth(ar); };
  std::optional<base::Error> authErr = co_await check(prefix, std::move(call));
  if (!authErr) {
    failedAuths_.End(prefix, false);
    co_return co_await replyError(conn, kStatusServiceUnavailable, "server busy");
  }
  failedAuths_.End(prefix, static_cast<bool>(*authErr));
  if (*authErr) co_return co_await replyError(conn, kStatusUnauthorized, "unauthorized");
  // Asked about again for as long as it stays open.
  std::unique_ptr<Slot> watched = reverifier_->Watch(conn, std::move(ar));
  co_await upgrade(conn, req, info);
}

asio::awaitable<std::optional<base::Error>> Routes::check(const std::string& prefix,
                                                          std::function<base::Error()> fn) {
  auto initiate = [this, &prefix](auto handler, std::function<base::Error()> call) {
    using Handler = decltype(handler);
    struct Op {
      explicit Op(Handler h) : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto op = std::make_shared<Op>(std::move(handler));
    auto finish = [op](std::optional<base::Error> result) {
      auto ex = op->work.get_executor();
      asio::post(ex, [op, result = std::move(result)]() mutable {
        op->work.reset();
        std::move(op->handler)(std::move(result));
      });
    };
    if (!authQueue_->Submit(prefix, std::move(call), [finish](base::Error err) { finish(std::move(err)); })) {
      finish(std::nullopt);
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<base::Error>)>(
      initiate, asio::use_awaitable, std::move(fn));
}

// The local key is a secret like a token: wrong guesses are counted per
// prefix, and a prefix past the limit is answered 429 without its key being
// compared at all. A request without a key guesses nothing.
asio::awaitable<bool> Routes::admitLocal(const std::shared_ptr<Conn>& conn, const HTTPRequest& req,
                                         const std::string& givenKey, bool checkOrigin) {
  if (!local_.Reaches(req, checkOrigin)) {
    co_await replyError(conn, kStatusForbidden, "forbidden");
    co_return false;
  }
  const std::string prefix = peerPrefix(req.RemoteAddr);
  if (!failedKeys_.Begin(prefix)) {
    co_await replyError(conn, kStatusTooManyRequests, "too many requests");
    co_return false;
  }
  const bool matches = local_.KeyMatches(givenKey);
  failedKeys_.End(prefix, !matches && !givenKey.empty());
  if (!matches) co_await replyError(conn, kStatusForbidden, "forbidden");
  co_return matches;
}

asio::awaitable<void> Routes::handleLocalBrowser(const std::shared_ptr<Conn>& conn, const HTTPRequest& req) {
  const std::string key = Query(req.RawQuery).Get("key");
  const bool admitted = co_await admitLocal(conn, req, key, false);
  if (!admitted) co_return;
  co_await reply(conn, kStatusOK, "text/html; charset=utf-8", LocalBrowserTerminalHTML(cfg_.LocalConnectPath));
}

asio::awaitable<void> Routes::handleLocalConnect(const std::shared_ptr<Conn>& conn, const HTTPRequest& req) {
  Query q(req.RawQuery);
  const std::string key = q.Get("key");
  const bool admitted = co_await admitLocal(conn, req, key, true);
  if (!admitted) co_return;
  SessionInfo info;
  info.SessionID = q.Get("session_id");
  info.TaskID = q.Get("task_id");
  info.RegistryKey = q.Get("registry_key");
  info.RemoteAddr = req.RemoteAddr;
  info.TmuxSession = q.Get("tmux_session");
  info.TmuxWindow = q.Get("tmux_window");
  std::string slot = q.Get("slot");
  if (info.RegistryKey.empty() && !slot.empty()) {
    info.RegistryKey = "slot:" + slot;
    if (info.TmuxWindow.empty()) info.TmuxWindow = "talvek-" + slot;
  }
  if (info.RegistryKey.empty() && info.TaskID.empty() && info.SessionID.empty()) {
    co_return co_await replyError(conn, kStatusBadRequest, "missing local terminal task");
  }
  if (info.SessionID.empty()) {
    info.SessionID = "local-" + replaceSeparators(!info.RegistryKey.empty() ? info.RegistryKey : info.TaskID);
  }
  co_await upgrade(conn, req, info);
}

asio::awaitable<void> Routes::upgrade(const std::shared_ptr<Conn>& conn, const HTTPRequest& req,
                                      const SessionInfo& info) {
  std::string key = req.Header("Sec-WebSocket-Key");
  if (key.empty() || !isWebSocketRequest(req)) {
    co_return co_await replyError(conn, kStatusBadRequest, "bad websocket handshake");
  }
  std::unique_ptr<Slot> slot = limits_.AcquireUpgraded();
  if (!slot) co_return co_await replyError(conn, kStatusServiceUnavailable, "server busy");
  conn->Upgraded(std::move(slot));
  // The connection is ours from here on: the head parser is done with it.
  HandshakeText handshake;
  (void)writeHandshake(handshake, key);
  if (base::Error err = co_await conn->Write(handshake.text)) {
    co_await ReportConnectionError(host_, info, err);
    conn->Close();
    co_return;
  }
  co_await ServeWebSocketConnection(host_, conn, info);
}

}  // namespace terminal
