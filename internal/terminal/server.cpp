#include "internal/terminal/server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"
#include "internal/terminal/browser_ui.hpp"
#include "internal/terminal/message.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/socket_posix.hpp"

namespace terminal {

const base::Error ErrAuthCallbackRequired = base::NewError("terminal auth callback is required");
const base::Error ErrServerClosed = base::NewError("http: server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Room for the head plus whatever a client sends right behind it (its first
// frames) in the same read.
constexpr size_t kHeadBufferLimit = kMaxRequestHeadBytes + 64 * 1024;
// Pause before accepting again after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// ---------------------------------------------------------------------------
// Small text helpers.

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for query components. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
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

// The first value of each key of a query; pairs that do not decode, or whose
// key holds a semicolon, are skipped.
class Query {
 public:
  explicit Query(std::string_view raw) {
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
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
      if (k == key) return v;
    }
    return std::string();
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Splits "host:port", "[v6]:port", "host" or "[v6]"; false when the form is broken.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostPort.substr(1, close - 1));
    std::string_view rest = hostPort.substr(close + 1);
    if (rest.empty()) {
      port.clear();
      return true;
    }
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(hostPort);
    port.clear();
    return true;
  }
  if (hostPort.find(':') != colon) return false;  // a bare IPv6 address needs brackets
  host = std::string(hostPort.substr(0, colon));
  port = std::string(hostPort.substr(colon + 1));
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isLoopbackAddress(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

std::optional<asio::ip::address> parseIP(const std::string& text) {
  error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

// "127.0.0.1:5000" or "[::1]:5000"; IPv4-mapped peers are shown as IPv4.
std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

std::string replaceSeparators(std::string s) {
  for (char& c : s) {
    if (c == ':' || c == '/') c = '-';
  }
  return s;
}

// The address part of a peer, the unit that the per-peer limits count.
std::string peerHost(std::string_view remoteAddr) {
  std::string host, port;
  if (!splitHostPort(remoteAddr, host, port)) return std::string(remoteAddr);
  return host;
}

// Compares a key given by a client with the expected one without letting the
// time taken tell how many leading bytes matched.
bool keyMatches(std::string_view given, std::string_view want) {
  if (want.empty() || given.size() != want.size()) return false;
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// 'sha256-...' sources for every inline <script> element of a page, in order.
std::vector<std::string> inlineScriptHashes(std::string_view page) {
  std::vector<std::string> out;
  const std::string lower = base::ToLower(page);
  size_t pos = 0;
  for (;;) {
    size_t open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    size_t tagEnd = lower.find('>', open);
    if (tagEnd == std::string::npos) break;
    size_t close = lower.find("</script", tagEnd);
    if (close == std::string::npos) break;
    pos = close;
    std::string_view tag = std::string_view(lower).substr(open, tagEnd - open);
    if (tag.find(" src") != std::string_view::npos) continue;  // not inline
    std::string_view body = page.substr(tagEnd + 1, close - tagEnd - 1);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    if (EVP_Digest(body.data(), body.size(), md.data(), &mdLen, EVP_sha256(), nullptr) != 1) continue;
    out.push_back("'sha256-" + base64(md.data(), mdLen) + "'");
  }
  return out;
}

// The policy of every answer, built once for the page the server serves.
std::string contentSecurityPolicy(std::string_view page) {
  std::string scripts;
  for (const std::string& h : inlineScriptHashes(page)) scripts += (scripts.empty() ? "" : " ") + h;
  if (scripts.empty()) scripts = "'none'";
  // The page's terminal makes <style> elements as it runs, hence inline
  // styles; it talks only to this server (its WebSocket) and loads nothing.
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

// ---------------------------------------------------------------------------
// Admission limits.

// Holds one unit of a limit until it is destroyed.
class Slot {
 public:
  explicit Slot(std::function<void()> release) : release_(std::move(release)) {}
  ~Slot() {
    if (release_) release_();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::function<void()> release_;
};

// Connections before the upgrade, in all and per peer address, and upgraded
// connections. Shared with the slots, which may outlive the server's loop.
class ConnLimits : public std::enable_shared_from_this<ConnLimits> {
 public:
  std::unique_ptr<Slot> AcquireHead(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    if (heads_ >= kMaxRequestHeads) return nullptr;
    size_t& mine = headsPerPeer_[peer];
    if (mine >= kMaxRequestHeadsPerPeer) return nullptr;
    ++mine;
    ++heads_;
    std::weak_ptr<ConnLimits> weak = weak_from_this();
    return std::make_unique<Slot>([weak, peer] {
      if (auto self = weak.lock()) self->releaseHead(peer);
    });
  }

  std::unique_ptr<Slot> AcquireUpgraded() {
    std::lock_guard<std::mutex> lock(mu_);
    if (upgraded_ >= kMaxUpgradedConnections) return nullptr;
    ++upgraded_;
    std::weak_ptr<ConnLimits> weak = weak_from_this();
    return std::make_unique<Slot>([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> l(self->mu_);
        --self->upgraded_;
      }
    });
  }

 private:
  void releaseHead(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    --heads_;
    auto it = headsPerPeer_.find(peer);
    if (it != headsPerPeer_.end() && --it->second == 0) headsPerPeer_.erase(it);
  }

  std::mutex mu_;  // guards the counts
  size_t heads_ = 0;
  std::unordered_map<std::string, size_t> headsPerPeer_;
  size_t upgraded_ = 0;
};

// Failed token checks per peer address, in fixed windows that start with an
// address's first failure. Checks still running count against the limit too,
// so a burst of parallel guesses cannot overshoot it.
class FailedAuths {
 public:
  explicit FailedAuths(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}

  // False when the address has used up its checks; otherwise the caller runs
  // one check and reports it with End.
  bool Begin(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      if (peers_.size() >= kMaxTrackedAuthPeers) makeRoom();
      it = peers_.emplace(peer, Window{now_(), 0, 0}).first;
    }
    Window& w = it->second;
    if (expired(w)) w = Window{now_(), 0, w.running};
    if (w.failures + w.running >= kMaxFailedAuthsPerPeer) return false;
    ++w.running;
    return true;
  }

  void End(const std::string& peer, bool failed) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      if (!failed) return;
      if (peers_.size() >= kMaxTrackedAuthPeers) makeRoom();
      it = peers_.emplace(peer, Window{now_(), 0, 1}).first;
    }
    Window& w = it->second;
    if (w.running > 0) --w.running;
    if (failed) ++w.failures;
    if (w.failures == 0 && w.running == 0) peers_.erase(it);
  }

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int failures = 0;
    int running = 0;
  };

  bool expired(const Window& w) const { return now_() - w.start >= kFailedAuthWindow; }

  void makeRoom() {
    std::erase_if(peers_, [this](const auto& kv) { return kv.second.running == 0 && expired(kv.second); });
    if (peers_.size() < kMaxTrackedAuthPeers) return;
    auto oldest = peers_.begin();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.start < oldest->second.start) oldest = it;
    }
    peers_.erase(oldest);
  }

  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;  // guards peers_
  std::unordered_map<std::string, Window> peers_;
};

// ---------------------------------------------------------------------------
// A taken-over connection.

// Counts a connection for as long as any part of the server still holds it.
class ConnToken {
 public:
  explicit ConnToken(std::shared_ptr<std::atomic<size_t>> counter) : counter_(std::move(counter)) { ++*counter_; }
  ~ConnToken() { --*counter_; }
  ConnToken(const ConnToken&) = delete;
  ConnToken& operator=(const ConnToken&) = delete;

 private:
  std::shared_ptr<std::atomic<size_t>> counter_;
};

// The socket after the request head: reads first hand out the bytes the head
// parser had already buffered. Reads belong to one task; frame writes are
// serialised by writeMu; Close may come from any task and only shuts the
// socket down, so a blocked read or write returns; the descriptor itself is
// released with the last owner.
class Conn final : public ByteReader, public ByteWriter {
 public:
  Conn(tcp::socket sock, std::string buffered, std::unique_ptr<ConnToken> token, std::unique_ptr<Slot> head)
      : sock_(std::move(sock)), buffered_(std::move(buffered)), token_(std::move(token)), slot_(std::move(head)) {}

  // The connection is upgraded: it leaves the head budget for the upgraded one.
  void Upgraded(std::unique_ptr<Slot> slot) { slot_ = std::move(slot); }

  ~Conn() override {
    error_code ec;
    sock_.close(ec);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (bufPos_ < buffered_.size()) {
      size_t k = std::min(n, buffered_.size() - bufPos_);
      std::memcpy(buf, buffered_.data() + bufPos_, k);
      bufPos_ += k;
      if (bufPos_ == buffered_.size()) {
        std::string().swap(buffered_);
        bufPos_ = 0;
      }
      return k;
    }
    error_code ec;
    size_t got = sock_.read_some(asio::buffer(buf, n), ec);
    if (!ec) return got;
    if (closed_.load()) return ErrNetClosed;
    if (ec == asio::error::eof) return ErrEOF;
    return base::NewError("read tcp: " + ec.message());
  }

  // One write of all of `data`. Frame writers hold writeMu around it.
  base::Error Write(std::string_view data) override {
    if (closed_.load()) return ErrNetClosed;
    error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    if (!ec) return base::Error();
    if (closed_.load()) return ErrNetClosed;
    return base::NewError("write tcp: " + ec.message());
  }

  base::Error WriteFrame(uint8_t opcode, std::string_view payload) {
    std::lock_guard<std::mutex> lock(writeMu_);
    return writeServerFrame(*this, opcode, payload);
  }

  void Close() {
    closed_.store(true);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }

  // After an HTTP reply: finish sending, give the client a moment to close its
  // side and read away what it still sends, so that unread request bytes do
  // not turn the close into a reset that could swallow the reply.
  void CloseAfterReply(const std::shared_ptr<Conn>& self) {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    // The timer is left to fire even when the client closes first: by then
    // the connection is closed or gone, and a second Close changes nothing.
    std::weak_ptr<Conn> weak = self;
    (void)base::Timer::AfterFunc(kReplyLingerTimeout, [weak] {
      if (auto c = weak.lock()) c->Close();
    });
    char scratch[4096];
    size_t drained = 0;
    while (drained < kReplyLingerBytes) {
      size_t got = sock_.read_some(asio::buffer(scratch), ec);
      if (ec) break;
      drained += got;
    }
    Close();
  }

 private:
  tcp::socket sock_;
  std::string buffered_;
  size_t bufPos_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;  // held around every frame; nothing is taken while holding it
  std::unique_ptr<ConnToken> token_;
  std::unique_ptr<Slot> slot_;  // the head or the upgraded slot; one task changes it
};

// Every HTTP answer of the server (the 101 alone has its fixed form): no
// framing, no sniffing, no caching, no referrer, and the page's policy.
std::string replyText(http::status status, std::string_view contentType, std::string body, const std::string& csp) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", csp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

// ---------------------------------------------------------------------------

int clampDimension(int64_t v) {
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
}

}  // namespace

// ---------------------------------------------------------------------------

bool isExpectedConnectionClose(const base::Error& err) {
  if (!err) return false;
  if (err.Is(ErrEOF) || err.Is(ErrNetClosed)) return true;
  std::string text = base::ToLower(err.Message());
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

base::Error loopbackOnlyLocalAuth(const HTTPRequest& req) {
  std::string host, port;
  if (!splitHostPort(req.RemoteAddr, host, port)) host = req.RemoteAddr;
  auto addr = parseIP(host);
  if (addr && isLoopbackAddress(*addr)) return base::Error();
  return base::NewError("local terminal only accepts loopback clients");
}

bool isLoopbackHost(std::string_view hostPort) {
  std::string host, port;
  if (hostPort.empty() || !splitHostPort(hostPort, host, port)) return false;
  if (!allDigits(port)) return false;
  if (equalFold(host, "localhost")) return true;
  bool bracketed = hostPort.front() == '[';
  auto addr = parseIP(host);
  if (!addr) return false;
  // A v6 address must come in brackets and a v4 one without; a scope suffix is not loopback.
  if (addr->is_v6() != bracketed || host.find('%') != std::string::npos) return false;
  return isLoopbackAddress(*addr);
}

bool isLoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  std::string lower = base::ToLower(origin.substr(0, std::min<size_t>(origin.size(), 8)));
  if (lower.rfind("http://", 0) == 0) {
    rest = origin.substr(7);
  } else if (lower.rfind("https://", 0) == 0) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  return isLoopbackHost(rest);
}

// ---------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(const Config& c) : cfg(c), csp(contentSecurityPolicy(LocalBrowserTerminalHTML(c.LocalConnectPath))) {}

  const Config& cfg;
  const std::string csp;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> lingering = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<ConnLimits> limits = std::make_shared<ConnLimits>();
  FailedAuths failedAuths{cfg.Now};
  base::Error serveErr;  // set on the io thread

  struct Task {
    std::thread thread;
    base::Signal done;
  };

  mutable std::mutex mu;  // guards the fields below
  std::string boundAddr;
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

  // --- hooks ----------------------------------------------------------------

  void reportStarted(const SessionInfo& info) const {
    if (cfg.Hooks.Started) cfg.Hooks.Started(info);
  }
  void reportDetached(const SessionInfo& info) const {
    if (cfg.Hooks.Detached) cfg.Hooks.Detached(info);
  }
  void reportClosed(const SessionInfo& info) const {
    if (cfg.Hooks.Closed) cfg.Hooks.Closed(info);
  }
  void reportError(const SessionInfo& info, const base::Error& err) const {
    if (err && cfg.Hooks.Error) cfg.Hooks.Error(info, err);
  }

  // --- accepting and request heads (io thread) -------------------------------

  struct HeadRead {
    HeadRead(tcp::socket sock, std::unique_ptr<ConnToken> t, std::unique_ptr<Slot> s)
        : stream(std::move(sock)), buffer(kHeadBufferLimit), token(std::move(t)), slot(std::move(s)) {
      parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    std::unique_ptr<ConnToken> token;
    std::unique_ptr<Slot> slot;
    std::string remote;
    std::string reply;  // a parse error's reply while it is written
  };

#ifdef _WIN32
  // Shells are created with handle inheritance off on Windows, so Asio's own
  // accept serves there: no connection can leak into a shell.
  void doAccept() {
    acceptor->async_accept([this](error_code ec, tcp::socket sock) {
      if (!ec) {
        startHead(std::move(sock));
        doAccept();
        return;
      }
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted) {
        doAccept();  // the peer gave up before it was taken
        return;
      }
      if (ec == asio::error::no_buffer_space || ec == asio::error::no_descriptors ||
          ec == asio::error::no_memory) {
        retryTimer.emplace(ioc, kAcceptRetryDelay);
        retryTimer->async_wait([this](error_code tec) {
          if (!tec) doAccept();
        });
        return;
      }
      serveErr = base::NewError("accept tcp: " + ec.message());
      ioc.stop();
    });
  }
#else
  // Accepts with accept4 rather than Asio's accept, so that every connection
  // is close-on-exec from its first moment: a shell started by another task
  // at the same time must not inherit it.
  void doAccept() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        serveErr = base::NewError("accept tcp: " + ec.message());
        ioc.stop();
        return;
      }
      for (;;) {
        AcceptResult r = acceptCloseOnExec(acceptor->native_handle());
        if (r.outcome == AcceptOutcome::kAccepted) {
          tcp::socket sock(ioc);
          error_code aec;
          sock.assign(acceptor->local_endpoint(aec).protocol(), r.fd, aec);
          if (aec) {
            closeDescriptor(r.fd);
            continue;
          }
          startHead(std::move(sock));
          continue;
        }
        if (r.outcome == AcceptOutcome::kTryAgain) continue;
        if (r.outcome == AcceptOutcome::kWouldBlock) break;
        if (r.outcome == AcceptOutcome::kNoResources) {
          retryTimer.emplace(ioc, kAcceptRetryDelay);
          retryTimer->async_wait([this](error_code tec) {
            if (!tec) doAccept();
          });
          return;
        }
        serveErr = base::NewError("accept tcp: " + error_code(r.err, boost::system::system_category()).message());
        ioc.stop();
        return;
      }
      doAccept();
    });
  }
#endif

  void startHead(tcp::socket sock) {
    error_code ec;
    tcp::endpoint peer = sock.remote_endpoint(ec);
    if (ec) {
      sock.close(ec);
      return;
    }
    std::string remote = formatEndpoint(peer);
    std::unique_ptr<Slot> slot = limits->AcquireHead(peerHost(remote));
    if (!slot) return refuse(std::move(sock));
    auto head = std::make_shared<HeadRead>(std::move(sock), std::make_unique<ConnToken>(open), std::move(slot));
    head->remote = std::move(remote);
    head->stream.expires_after(kRequestHeadTimeout);
    http::async_read_header(head->stream, head->buffer, head->parser,
                            [this, head](error_code rec, size_t) { onHead(head, rec); });
  }

  // A 503 answer lingering like any other error reply (CloseAfterReply), on
  // the io thread.
  struct Refusal {
    Refusal(tcp::socket sock, std::shared_ptr<std::atomic<size_t>> c) : stream(std::move(sock)), count(std::move(c)) {
      ++*count;
    }
    ~Refusal() { --*count; }
    beast::tcp_stream stream;
    std::shared_ptr<std::atomic<size_t>> count;
    std::string reply;
    std::array<char, 4096> scratch{};
    size_t drained = 0;
  };

  // Answers a connection over the limits with 503 instead of a bare close.
  void refuse(tcp::socket sock) {
    std::string reply = replyText(http::status::service_unavailable, "text/plain; charset=utf-8", "server busy\n", csp);
    if (lingering->load() >= kMaxLingeringRefusals) {
      // Too many lingering already: answer, read away what has arrived so the
      // close does not turn into a reset that swallows the answer, and close.
      error_code ec;
      sock.non_blocking(true, ec);
      (void)sock.write_some(asio::buffer(reply), ec);
      sock.shutdown(tcp::socket::shutdown_send, ec);
      char scratch[4096];
      for (int i = 0; i < 16 && !ec; ++i) (void)sock.read_some(asio::buffer(scratch), ec);
      sock.close(ec);
      return;
    }
    auto r = std::make_shared<Refusal>(std::move(sock), lingering);
    r->reply = std::move(reply);
    r->stream.expires_after(kReplyLingerTimeout);
    asio::async_write(r->stream, asio::buffer(r->reply), [r](error_code ec, size_t) {
      if (ec) return;
      error_code ignored;
      r->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain(r);
    });
  }

  static void drain(const std::shared_ptr<Refusal>& r) {
    r->stream.async_read_some(asio::buffer(r->scratch), [r](error_code ec, size_t n) {
      if (ec) return;
      r->drained += n;
      if (r->drained < kReplyLingerBytes) drain(r);
    });
  }

  void onHead(const std::shared_ptr<HeadRead>& head, error_code ec) {
    if (ec) {
      // Timed out, gone, or not HTTP: a reply only when the client can use one.
      http::status status = http::status::bad_request;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        status = http::status::request_header_fields_too_large;
      } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return;
      }
      head->stream.expires_after(kRequestHeadTimeout);
      head->reply = replyText(status, "text/plain; charset=utf-8",
                              std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status)),
                              csp);
      asio::async_write(head->stream, asio::buffer(head->reply), [head](error_code, size_t) {
        error_code ignored;
        head->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    head->stream.expires_never();

    HTTPRequest req;
    const auto& msg = head->parser.get();
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    for (const auto& field : msg) req.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.RemoteAddr = head->remote;

    auto bufferedData = head->buffer.data();
    std::string buffered(static_cast<const char*>(bufferedData.data()), bufferedData.size());
    auto conn = std::make_shared<Conn>(head->stream.release_socket(), std::move(buffered), std::move(head->token),
                                       std::move(head->slot));
    if (!spawn([this, conn, req = std::move(req)]() mutable { handle(conn, std::move(req)); })) {
      conn->Close();
    }
  }

  // --- one request (its own task) ---------------------------------------------

  enum class Route { kConnect, kLocalBrowser, kLocalConnect };

  std::optional<Route> route(const std::string& path) const {
    if (path == cfg.Path) return Route::kConnect;
    if (cfg.EnableLocalBrowser) {
      if (path == cfg.LocalBrowserPath) return Route::kLocalBrowser;
      if (path == cfg.LocalConnectPath) return Route::kLocalConnect;
    }
    return std::nullopt;
  }

  static bool splitTarget(HTTPRequest& req) {
    std::string_view target = req.Target;
    // Absolute form: drop the scheme and authority.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() > scheme.size() && equalFold(target.substr(0, scheme.size()), scheme)) {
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

  void replyError(const std::shared_ptr<Conn>& conn, http::status status, std::string_view message) {
    std::string body(message);
    body.push_back('\n');
    if (!conn->Write(replyText(status, "text/plain; charset=utf-8", std::move(body), csp))) conn->CloseAfterReply(conn);
    conn->Close();
  }

  void handle(const std::shared_ptr<Conn>& conn, HTTPRequest req) {
    if (!track(conn)) {
      conn->Close();
      return;
    }
    dispatch(conn, req);
    untrack(conn);
  }

  void dispatch(const std::shared_ptr<Conn>& conn, HTTPRequest& req) {
    if (!splitTarget(req)) return replyError(conn, http::status::bad_request, "400 Bad Request");
    auto r = route(req.Path);
    if (!r) return replyError(conn, http::status::not_found, "404 page not found");
    if (req.Method != "GET") return replyError(conn, http::status::method_not_allowed, "method not allowed");
    switch (*r) {
      case Route::kConnect: return handleConnect(conn, req);
      case Route::kLocalBrowser: return handleLocalBrowser(conn, req);
      case Route::kLocalConnect: return handleLocalConnect(conn, req);
    }
  }

  void handleConnect(const std::shared_ptr<Conn>& conn, const HTTPRequest& req) {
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
      return replyError(conn, http::status::bad_request, "missing terminal auth query");
    }
    // An address that keeps failing is not asked about any more for a while:
    // the server is no oracle for guessing tokens and no amplifier against
    // the control server that checks them.
    const std::string peer = peerHost(req.RemoteAddr);
    if (!failedAuths.Begin(peer)) return replyError(conn, http::status::too_many_requests, "too many requests");
    AuthRequest ar{info.SessionID,   info.TaskID,     info.RegistryKey, info.LanToken,
                   info.AppDeviceID, info.RemoteAddr, info.TmuxSession, info.TmuxWindow};
    base::Error authErr = cfg.Auth(ar);
    failedAuths.End(peer, static_cast<bool>(authErr));
    if (authErr) return replyError(conn, http::status::unauthorized, "unauthorized");
    upgrade(conn, req, info);
  }

  // The loopback routes admit by peer address (LocalAuth). A page of another
  // site open in a browser here connects from loopback too, and a rebinding
  // name passes any same-host test, so the Host must name this machine's
  // loopback and a browser's Origin, when sent, must be a loopback page. Any
  // other user of this machine is on loopback as well: the run's key, which
  // only the agent's own user is shown, is what admits a client.
  bool localAllowed(const HTTPRequest& req, bool checkOrigin) const {
    if (cfg.LocalAuth(req)) return false;
    if (!isLoopbackHost(req.Header("Host"))) return false;
    if (checkOrigin && req.HasHeader("Origin") && !isLoopbackOrigin(req.Header("Origin"))) return false;
    return keyMatches(Query(req.RawQuery).Get("key"), cfg.LocalKey);
  }

  void handleLocalBrowser(const std::shared_ptr<Conn>& conn, const HTTPRequest& req) {
    if (!localAllowed(req, false)) return replyError(conn, http::status::forbidden, "forbidden");
    if (!conn->Write(replyText(http::status::ok, "text/html; charset=utf-8",
                               LocalBrowserTerminalHTML(cfg.LocalConnectPath), csp))) {
      conn->CloseAfterReply(conn);
    }
    conn->Close();
  }

  void handleLocalConnect(const std::shared_ptr<Conn>& conn, const HTTPRequest& req) {
    if (!localAllowed(req, true)) return replyError(conn, http::status::forbidden, "forbidden");
    Query q(req.RawQuery);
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
      return replyError(conn, http::status::bad_request, "missing local terminal task");
    }
    if (info.SessionID.empty()) {
      info.SessionID = "local-" + replaceSeparators(!info.RegistryKey.empty() ? info.RegistryKey : info.TaskID);
    }
    upgrade(conn, req, info);
  }

  void upgrade(const std::shared_ptr<Conn>& conn, const HTTPRequest& req, const SessionInfo& info) {
    std::string key = req.Header("Sec-WebSocket-Key");
    if (key.empty() || !isWebSocketRequest(req)) {
      return replyError(conn, http::status::bad_request, "bad websocket handshake");
    }
    std::unique_ptr<Slot> slot = limits->AcquireUpgraded();
    if (!slot) return replyError(conn, http::status::service_unavailable, "server busy");
    conn->Upgraded(std::move(slot));
    // The connection is ours from here on: the head parser is done with it.
    if (base::Error err = writeHandshake(*conn, key)) {
      reportError(info, err);
      conn->Close();
      return;
    }
    serveConn(conn, info);
  }

  // --- one upgraded connection ------------------------------------------------

  struct Connection {
    SessionInfo info;
    std::shared_ptr<PTYSession> session;
    std::shared_ptr<Conn> conn;
    base::Signal sessionClosing;  // the reading side ended or the client terminated
    base::Signal outputDone;      // the output pump ended
    std::atomic<bool> ended{false};  // lets exactly one end action run
  };

  base::Result<std::shared_ptr<PTYSession>> attachSession(const SessionInfo& info) const {
    if (cfg.SessionRegistry) return cfg.SessionRegistry->Attach(info, cfg.NewSession);
    return cfg.NewSession(info);
  }

  // The end action of a connection that did not terminate its shell.
  void detach(Connection& c) const {
    if (c.ended.exchange(true)) return;
    c.sessionClosing.Raise();
    if (cfg.SessionRegistry) {
      reportDetached(c.info);
    } else {
      (void)c.session->Close();
      reportClosed(c.info);
    }
  }

  // The end action after the client's "terminate".
  void terminate(Connection& c) const {
    if (c.ended.exchange(true)) return;
    c.sessionClosing.Raise();
    if (cfg.SessionRegistry) {
      (void)cfg.SessionRegistry->Terminate(c.info);
    } else {
      (void)c.session->Close();
    }
    reportClosed(c.info);
  }

  void serveConn(const std::shared_ptr<Conn>& conn, const SessionInfo& info) {
    auto attached = attachSession(info);
    if (!attached) {
      reportError(info, attached.error());
      conn->Close();
      return;
    }
    auto c = std::make_shared<Connection>();
    c->info = info;
    c->session = std::move(attached).value();
    c->conn = conn;

    reportStarted(c->info);
    if (!spawn([this, c] { outputPump(*c); })) c->outputDone.Raise();

    int badFrames = 0;
    while (!c->outputDone.IsRaised()) {
      auto frame = readClientFrame(*conn);
      if (!frame) {
        if (!isExpectedConnectionClose(frame.error())) reportError(c->info, frame.error());
        break;
      }
      bool end = false;
      bool bad = false;
      switch (frame->Opcode) {
        case kOpcodeText:
          switch (handleMessage(*c, frame->Payload)) {
            case MessageOutcome::kTerminate:
              terminate(*c);
              end = true;
              break;
            case MessageOutcome::kBad:
              bad = true;
              break;
            case MessageOutcome::kHandled:
              break;
          }
          break;
        case kOpcodeClose:
          (void)conn->WriteFrame(kOpcodeClose, std::string_view());
          end = true;
          break;
        case kOpcodePing:
          (void)conn->WriteFrame(kOpcodePong, frame->Payload);
          break;
        default:
          reportError(c->info, base::NewError("unsupported websocket opcode " + std::to_string(frame->Opcode)));
          bad = true;
          break;
      }
      if (bad && ++badFrames > kMaxBadFrames) {
        // A client this far off the protocol is broken or hostile; it has had
        // its reports, now it goes.
        (void)conn->WriteFrame(kOpcodeClose, std::string_view());
        end = true;
      }
      if (end) break;
    }
    detach(*c);
    conn->Close();
  }

  void outputPump(Connection& c) {
    OutputStream outputCh = c.session->Output();
    for (;;) {
      OutputChunk chunk;
      base::RecvStatus st = outputCh.Receive(chunk, c.sessionClosing);
      if (st == base::RecvStatus::kAborted) break;
      if (st == base::RecvStatus::kOk) {
        OutputMessage msg;
        msg.Data = *chunk;
        msg.Text = *chunk;
        msg.SessionID = c.info.SessionID;
        msg.TaskID = c.info.TaskID;
        auto payload = EncodeOutputMessage(msg);
        if (!payload) {
          reportError(c.info, payload.error());
          break;
        }
        if (base::Error err = c.conn->WriteFrame(kOpcodeText, *payload)) {
          if (!isExpectedConnectionClose(err)) reportError(c.info, err);
          break;
        }
        continue;
      }
      // The stream has ended.
      if (TryIsClosed(*c.session) == std::optional<bool>(false)) {
        // The shell still runs but this attachment was cut off.
        (void)c.conn->WriteFrame(kOpcodeClose, std::string_view());
        c.conn->Close();
        break;
      }
      base::Error err = c.session->Wait();
      if (err && !err.Is(pty::ErrClosed) && !c.sessionClosing.IsRaised()) reportError(c.info, err);
      break;
    }
    TryReleaseOutput(*c.session, outputCh);
    c.outputDone.Raise();
  }

  enum class MessageOutcome {
    kHandled,    // applied, or its failure was the session's
    kBad,        // undecodable, of no known type or without its input
    kTerminate,  // the client asked to end the shell
  };

  // Applies one text message.
  MessageOutcome handleMessage(Connection& c, std::string_view payload) {
    auto decoded = DecodeInputMessage(payload, kDecodeWebSocketPhrase);
    if (!decoded) {
      reportError(c.info, decoded.error());
      return MessageOutcome::kBad;
    }
    const InputMessage& msg = *decoded;
    if (msg.Type == kMessagePing) {
      PongMessage pong;
      pong.SessionID = c.info.SessionID;
      pong.TaskID = c.info.TaskID;
      pong.Timestamp = msg.Timestamp;
      sendMessage(c, EncodePongMessage(pong));
    } else if (msg.Type == kMessageInput || msg.Type == kMessagePaste) {
      auto text = InputText(msg);
      if (!text) {
        reportError(c.info, text.error());
        return MessageOutcome::kBad;
      }
      reportError(c.info, c.session->Write(*text));
    } else if (msg.Type == kMessageResize) {
      if (msg.Cols > 0 && msg.Rows > 0) {
        reportError(c.info, c.session->Resize(clampDimension(msg.Cols), clampDimension(msg.Rows)));
      }
    } else if (msg.Type == kMessageSnapshot) {
      if (auto snap = TrySnapshot(*c.session)) {
        const std::string& text = *snap;
        if (!text.empty()) {
          OutputMessage out;
          out.Data = text;
          out.Text = text;
          out.SessionID = c.info.SessionID;
          out.TaskID = c.info.TaskID;
          out.Snapshot = true;
          sendMessage(c, EncodeOutputMessage(out));
        }
      }
    } else if (msg.Type == kMessageTerminate) {
      return MessageOutcome::kTerminate;
    }
    return MessageOutcome::kHandled;
  }

  void sendMessage(Connection& c, const base::Result<std::string>& payload) {
    if (!payload) {
      reportError(c.info, payload.error());
      return;
    }
    base::Error err = c.conn->WriteFrame(kOpcodeText, *payload);
    if (err && !isExpectedConnectionClose(err)) reportError(c.info, err);
  }

  // --- listening --------------------------------------------------------------

  base::Error listen() {
    std::string host, port;
    if (!splitHostPort(cfg.Addr, host, port) || !allDigits(port) || port.size() > 5 ||
        (!port.empty() && std::stoul(port) > 65535)) {
      return base::NewError("listen tcp " + cfg.Addr + ": address " + cfg.Addr + ": invalid address");
    }
    unsigned short portNum = port.empty() ? 0 : static_cast<unsigned short>(std::stoul(port));
    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
      candidates.emplace_back(tcp::v6(), portNum);
      candidates.emplace_back(tcp::v4(), portNum);
    } else if (auto addr = parseIP(host)) {
      candidates.emplace_back(*addr, portNum);
    } else {
      error_code ec;
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, port.empty() ? "0" : port, ec);
      if (ec) return base::NewError("listen tcp " + cfg.Addr + ": lookup " + host + ": " + ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
    error_code ec;
    for (const auto& ep : candidates) {
      tcp::acceptor a(ioc);
      a.open(ep.protocol(), ec);
      if (ec) continue;
      if (int err = setCloseOnExec(a.native_handle())) {
        ec = error_code(err, boost::system::system_category());
        continue;
      }
      if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
      a.set_option(asio::socket_base::reuse_address(true), ec);
      a.bind(ep, ec);
      if (ec) continue;
      a.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) continue;
      a.native_non_blocking(true, ec);  // doAccept takes connections until none waits
      if (ec) continue;
      tcp::endpoint local = a.local_endpoint(ec);
      std::lock_guard<std::mutex> lock(mu);
      boundAddr = formatEndpoint(local);
      acceptor.emplace(std::move(a));
      return base::Error();
    }
    return base::NewError("listen tcp " + cfg.Addr + ": " + ec.message());
  }

  base::Error serve() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shuttingDown) return ErrServerClosed;
      if (!acceptor) return base::NewError("terminal server is not listening");
      if (served) return base::NewError("terminal server already served");
      served = true;
    }
    doAccept();
    ioc.run();
    serveDone.Raise();
    if (serveErr) return serveErr;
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
      error_code ec;
      if (acceptor) acceptor->close(ec);
      if (retryTimer) retryTimer->cancel();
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
  return impl_->listen();
}

base::Error Server::Serve() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  return impl_->serve();
}

base::Error Server::ListenAndServe() {
  if (!cfg_.Auth) return ErrAuthCallbackRequired;
  if (base::Error err = impl_->listen()) return err;
  return impl_->serve();
}

std::string Server::BoundAddr() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->boundAddr;
}

void Server::Shutdown() { impl_->shutdown(); }

size_t Server::OpenConnections() const { return impl_->open->load(); }

const std::string& Server::ContentSecurityPolicy() const { return impl_->csp; }

base::Result<std::string> NewLocalKey() {
  std::array<unsigned char, kLocalKeyBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::NewError("local key: no random bytes");
  std::string key = base64(raw.data(), raw.size());
  for (char& ch : key) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!key.empty() && key.back() == '=') key.pop_back();
  return key;
}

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
