// The terminal server over real loopback sockets, driven by a WebSocket client
// that is not ours (Debian's python3-websockets) and by plain HTTP requests.
#include "internal/terminal/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/timer.hpp"
#include "internal/pty/shell_place.hpp"
#include "internal/terminal/session_registry.hpp"
#include "internal/terminal/socket_posix.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

namespace terminal {
namespace {
// Only for building against the code before the change.
inline constexpr size_t kAuthChecksPerPeer = 4;
inline constexpr size_t kMaxWaitingHeadsPerPeer = 128;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using wstest::WSDriver;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kWait{20};
// The local key of every harness that does not set its own.
const std::string kKey = "test-local-key_0123456789";

// Lifecycle hooks as lines: "started <sid>", "detached <sid>", "closed <sid>",
// "error <sid> <text>".
class HookLog {
 public:
  Hooks Make() {
    Hooks h;
    h.Started = [this](const SessionInfo& i) { add("started " + i.SessionID); };
    h.Detached = [this](const SessionInfo& i) { add("detached " + i.SessionID); };
    h.Closed = [this](const SessionInfo& i) { add("closed " + i.SessionID); };
    h.Error = [this](const SessionInfo& i, const base::Error& e) { add("error " + i.SessionID + " " + e.Message()); };
    return h;
  }
  // Waits until `line` was logged at least `times` times.
  bool WaitFor(const std::string& line, support::Deadline deadline = kWait, int times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline.At(), [&] { return countLocked(line) >= times; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(prefix);
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  int countLocked(const std::string& prefix) const {
    int n = 0;
    for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A server on an ephemeral loopback port, served on a thread of its own.
class Harness {
 public:
  explicit Harness(Config cfg, bool withHooks = true) {
    cfg.Addr = "127.0.0.1:0";
    if (cfg.LocalKey.empty()) cfg.LocalKey = kKey;
    if (withHooks) cfg.Hooks = hooks.Make();
    if (!cfg.Auth && !cfg.Validate) {
      cfg.Auth = [this](const AuthRequest& r) {
        ++authCalls;
        std::lock_guard<std::mutex> lock(authMu);
        lastAuth_ = r;
        return r.LanToken == "good" ? base::Error() : base::NewError("bad token");
      };
    }
    server = NewServer(std::move(cfg));
    base::Error err = server->Listen();
    EXPECT_FALSE(err) << err.Message();
    addr = server->BoundAddr();
    serving = std::thread([this] { serveErr = server->Serve(); });
  }
  ~Harness() {
    server->Shutdown();
    serving.join();
    EXPECT_TRUE(serveErr == ErrServerClosed) << serveErr.Message();
  }
  std::string WS(const std::string& pathAndQuery) const { return "ws://" + addr + pathAndQuery; }
  support::HTTPResponse Get(const std::string& pathAndQuery,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& method = "GET") const {
    support::HTTPRequest req;
    req.method = method;
    req.url = "http://" + addr + pathAndQuery;
    req.headers = std::move(headers);
    return support::SendHTTP(req);
  }

  AuthRequest lastAuth() {
    std::lock_guard<std::mutex> lock(authMu);
    return lastAuth_;
  }

  HookLog hooks;
  std::atomic<int> authCalls{0};
  std::mutex authMu;
  AuthRequest lastAuth_;
  std::unique_ptr<Server> server;
  std::string addr;
  std::thread serving;
  base::Error serveErr;
};

Config withRegistry() {
  Config cfg;
  cfg.EnableLocalBrowser = true;
  cfg.SessionRegistry = NewSessionRegistry();
  return cfg;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A shell without start-up files answers at once and prints the same prompt everywhere.
    ::setenv("TERMINAL_SHELL", "/bin/sh", 1);
  }
};

// ---------------------------------------------------------------------------
// Pure helpers.

TEST(LoopbackRules, HostOriginPeerAndExpectedClose) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:18081", "127.9.8.7:1", "localhost", "LocalHost:80", "[::1]",
                           "[::1]:18081", "[::ffff:127.0.0.1]:5", "localhost:"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "evil.example", "evil.example:18081", "128.0.0.1:1", "10.0.0.1", "::1", "[::2]:1",
                           "127.0.0.1.evil.example", "localhost.evil.example", "localhost:abc", "[::1]x",
                           "0x7f.0.0.1", "127.1", "[127.0.0.1]", "localhost.", "[fe80::1%lo]"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
  for (const char* origin : {"http://127.0.0.1:18081", "https://localhost", "HTTP://[::1]:3000", "http://127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackOrigin(origin)) << origin;
  }
  for (const char* origin : {"null", "", "http://evil.example", "file://", "ws://127.0.0.1", "http://127.0.0.1/x",
                             "http://user@127.0.0.1", "http://127.0.0.1.nip.io", "chrome-extension://abc"}) {
    EXPECT_FALSE(isLoopbackOrigin(origin)) << origin;
  }
  struct Peer {
    const char* addr;
    bool ok;
  };
  for (Peer p : {Peer{"127.0.0.1:5000", true}, Peer{"127.200.1.1:1", true}, Peer{"[::1]:5000", true},
                 Peer{"[::ffff:127.0.0.1]:1", true}, Peer{"127.0.0.1", true}, Peer{"192.0.2.1:5000", false},
                 Peer{"[::ffff:192.0.2.1]:1", false}, Peer{"garbage", false}, Peer{"", false}}) {
    HTTPRequest req;
    req.RemoteAddr = p.addr;
    base::Error err = loopbackOnlyLocalAuth(req);
    EXPECT_EQ(!err, p.ok) << p.addr;
    if (err) {
      EXPECT_EQ(err.Message(), "local terminal only accepts loopback clients");
    }
  }
  EXPECT_FALSE(isExpectedConnectionClose(base::Error()));
  EXPECT_TRUE(isExpectedConnectionClose(ErrEOF));
  EXPECT_TRUE(isExpectedConnectionClose(base::Wrap("read", ErrNetClosed)));
  EXPECT_TRUE(isExpectedConnectionClose(base::NewError("write tcp: Broken pipe")));
  EXPECT_TRUE(isExpectedConnectionClose(base::NewError("read tcp: Connection reset by peer")));
  EXPECT_FALSE(isExpectedConnectionClose(ErrUnexpectedEOF));
  EXPECT_FALSE(isExpectedConnectionClose(base::NewError("reserved websocket bits are unsupported")));
}

TEST(NewServerDefaults, FillsDefaultsAndFoldsHooks) {
  auto s = NewServer(Config{});
  EXPECT_EQ(s->config().Addr, ":18081");
  EXPECT_EQ(s->config().Path, "/terminal/connect");
  EXPECT_EQ(s->config().LocalBrowserPath, "/terminal");
  EXPECT_EQ(s->config().LocalConnectPath, "/terminal/local/connect");
  EXPECT_TRUE(s->config().LocalAuth);
  EXPECT_TRUE(s->config().NewSession);
  EXPECT_FALSE(s->config().Auth);
  EXPECT_TRUE(s->ListenAndServe() == ErrAuthCallbackRequired);

  // Validate becomes the auth callback and sees all eight fields.
  Config v;
  SessionInfo seen;
  v.Validate = [&](const SessionInfo& i) {
    seen = i;
    return base::Error();
  };
  auto sv = NewServer(v);
  ASSERT_TRUE(sv->config().Auth);
  EXPECT_FALSE(sv->config().Auth(AuthRequest{"s", "t", "k", "l", "a", "r", "ts", "tw"}));
  EXPECT_EQ(seen.SessionID + seen.TaskID + seen.RegistryKey + seen.LanToken + seen.AppDeviceID + seen.RemoteAddr +
                seen.TmuxSession + seen.TmuxWindow,
            "stklartstw");

  // The older callbacks fill all four hooks and clear the On* twins.
  std::vector<std::string> calls;
  Config c;
  c.Callbacks.OnClosed = [&](const SessionInfo&) { calls.push_back("cb closed"); };
  c.Hooks.OnStarted = [&](const SessionInfo&) { calls.push_back("twin started"); };
  auto sc = NewServer(c);
  const Hooks& h = sc->config().Hooks;
  ASSERT_TRUE(h.Started && h.Detached && h.Closed && h.Error);
  EXPECT_FALSE(h.OnStarted);
  h.Started(SessionInfo{});
  h.Detached(SessionInfo{});
  h.Closed(SessionInfo{});
  h.Error(SessionInfo{}, base::NewError("x"));
  EXPECT_EQ(calls, std::vector<std::string>{"cb closed"});

  // Without callbacks, a twin stands in for its absent plain hook only.
  calls.clear();
  Config t;
  t.Hooks.Started = [&](const SessionInfo&) { calls.push_back("plain started"); };
  t.Hooks.OnStarted = [&](const SessionInfo&) { calls.push_back("twin started"); };
  t.Hooks.OnError = [&](const SessionInfo&, const base::Error&) { calls.push_back("twin error"); };
  auto st = NewServer(t);
  st->config().Hooks.Started(SessionInfo{});
  st->config().Hooks.Error(SessionInfo{}, base::NewError("x"));
  EXPECT_FALSE(st->config().Hooks.Closed);
  EXPECT_EQ(calls, (std::vector<std::string>{"plain started", "twin error"}));
}

// ---------------------------------------------------------------------------
// HTTP replies.

// The cap counts the whole process. The shells of other tests stay in their
// registries, idle, for the life of the process: this test comes before
// every test that starts one, and ctest runs each test in a process of its own.
// Places are given back once shells have ended and released their descriptors.
bool waitShellPlacesFree(size_t atMost, support::Deadline deadline = kWait) {
  base::Signal never;
  while (pty::shellsHeld() > atMost) {
    if (std::chrono::steady_clock::now() >= deadline.At()) return false;
    base::SleepFor(std::chrono::milliseconds(10), never);
  }
  return true;
}

// New slots past the process's shell cap are refused with a reason the
// client can show; a live slot is still attached, and a shell that exits
// gives its place back without a restart.
TEST_F(ServerTest, ShellsPastTheCapAreRefusedUntilOneExits) {
  ASSERT_TRUE(waitShellPlacesFree(0)) << pty::shellsHeld();
  struct CapOfThree {
    size_t before = pty::setMaxShells(3);
    ~CapOfThree() { pty::setMaxShells(before); }
  } cap;
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  auto slot = [&](const std::string& s) { return h.WS("/terminal/local/connect?key=" + kKey + "&slot=" + s); };
  for (int i = 1; i <= 3; i++) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_EQ(ws->Open(id, slot(id)), 0);
    ws->Input(id, "echo up-$((" + std::to_string(i) + "*7))\r");
    ASSERT_TRUE(ws->WaitOutput(id, "up-" + std::to_string(i * 7))) << ws->Output();
  }

  // A fourth slot: upgraded, then closed with 1011 and the reason.
  ASSERT_EQ(ws->Open("s4", slot("s4")), 0);
  auto refused = ws->Wait("closed", "s4");
  ASSERT_TRUE(refused) << ws->Output();
  EXPECT_EQ((*refused)["code"], 1011);
  EXPECT_EQ((*refused)["reason"], "too many shells");
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-s4 too many shells")) << h.hooks.Dump();
  EXPECT_EQ(h.hooks.Count("started local-slot-s4"), 0);

  // Attaching to a live slot takes no new place.
  ASSERT_EQ(ws->Open("again", slot("s1")), 0);
  ws->Input("again", "echo still-$((6*7))\r");
  EXPECT_TRUE(ws->WaitOutput("again", "still-42")) << ws->Output();

  // One shell exits: its place comes back once it has ended and released
  // its terminal, although the registry keeps its slot until re-attached.
  ws->Input("s2", "exit\r");
  ASSERT_TRUE(waitShellPlacesFree(2)) << pty::shellsHeld();
  ASSERT_EQ(ws->Open("s4b", slot("s4")), 0);
  ws->Input("s4b", "echo after-$((8*8))\r");
  EXPECT_TRUE(ws->WaitOutput("s4b", "after-64")) << ws->Output();
  EXPECT_EQ(h.hooks.Count("error local-slot-s4"), 1) << h.hooks.Dump();
}

TEST_F(ServerTest, HttpRepliesBeforeTheUpgrade) {
  Harness h(withRegistry());
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"post", "POST", "/terminal/connect", {}, 405, "method not allowed\n"},
      {"post page", "POST", "/terminal", {}, 405, "method not allowed\n"},
      {"trailing slash", "GET", "/terminal/connect/", {}, 404, "404 page not found\n"},
      {"unknown", "GET", "/", {}, 404, "404 page not found\n"},
      {"no lan token", "GET", "/terminal/connect?session_id=s&app_device_id=a", {}, 400,
       "missing terminal auth query\n"},
      {"rejected", "GET", "/terminal/connect?session_id=s&lan_token=bad&app_device_id=a", {}, 401, "unauthorized\n"},
      {"admitted, no upgrade", "GET", "/terminal/connect?session_id=s&lan_token=good&app_device_id=a", {}, 400,
       "bad websocket handshake\n"},
      {"local without task", "GET", "/terminal/local/connect?key=" + kKey, {}, 400, "missing local terminal task\n"},
      {"local, version 8", "GET", "/terminal/local/connect?key=" + kKey + "&slot=1",
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "8"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       400, "bad websocket handshake\n"},
      {"local, no key", "GET", "/terminal/local/connect?key=" + kKey + "&slot=1",
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}}, 400,
       "bad websocket handshake\n"},
      // Cross-site WebSocket hijacking and DNS rebinding.
      {"foreign origin", "GET", "/terminal/local/connect?key=" + kKey + "&slot=1", {{"Origin", "http://evil.example"}}, 403,
       "forbidden\n"},
      {"null origin", "GET", "/terminal/local/connect?key=" + kKey + "&slot=1", {{"Origin", "null"}}, 403, "forbidden\n"},
      {"rebinding host, connect", "GET", "/terminal/local/connect?key=" + kKey + "&slot=1", {{"Host", "evil.example:18081"}}, 403,
       "forbidden\n"},
      {"rebinding host, page", "GET", "/terminal?key=" + kKey, {{"Host", "evil.example"}}, 403, "forbidden\n"},
      {"loopback origin passes", "GET", "/terminal/local/connect?key=" + kKey + "&slot=1", {{"Origin", "http://localhost:5173"}}, 400,
       "bad websocket handshake\n"},
  };
  for (const Case& c : cases) {
    auto res = h.Get(c.target, c.headers, c.method);
    ASSERT_TRUE(res.delivered) << c.name << ": " << res.error;
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.name;
  }
  // The auth callback ran for the two requests that had all three keys, with the peer's address.
  EXPECT_EQ(h.authCalls.load(), 2);
  EXPECT_THAT(h.lastAuth().RemoteAddr, ::testing::StartsWith("127.0.0.1:"));

  auto page = h.Get("/terminal?key=" + kKey);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("const connectPath = `/terminal/local/connect`;"));
  EXPECT_EQ(h.hooks.Dump(), "");  // nothing reached a shell
}

TEST_F(ServerTest, LocalRoutesFollowTheSwitchAndLocalAuth) {
  {
    Config cfg;  // local browser off
    Harness h(cfg);
    EXPECT_EQ(h.Get("/terminal?key=" + kKey).status, 404);
    EXPECT_EQ(h.Get("/terminal/local/connect?key=" + kKey + "&slot=1").status, 404);
  }
  {
    // As seen from a client on another machine.
    Config cfg = withRegistry();
    cfg.LocalAuth = [](const HTTPRequest&) { return base::NewError("local terminal only accepts loopback clients"); };
    Harness h(cfg);
    auto page = h.Get("/terminal?key=" + kKey);
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, "forbidden\n");
    EXPECT_EQ(h.Get("/terminal/local/connect?key=" + kKey + "&slot=1").status, 403);
  }
}

// ---------------------------------------------------------------------------
// Raw sockets: bytes behind the head, bounded heads, the connection limit.

std::string readSome(tcp::socket& s, size_t atLeast, std::chrono::seconds limit = kWait) {
  std::string got;
  support::Deadline deadline(limit);
  char buf[4096];
  while (got.size() < atLeast && !deadline.Passed()) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// A connection from `from` (any loopback address: 127.0.0.0/8 is all this
// machine's) or from 127.0.0.1.
tcp::socket connectTo(asio::io_context& ioc, const std::string& addr, const std::string& from = "") {
  tcp::socket s(ioc);
  if (!from.empty()) {
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  auto colon = addr.rfind(':');
  s.connect(tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))));
  return s;
}

TEST_F(ServerTest, FrameSentWithTheHeadIsReadFromTheParsersBuffer) {
  Harness h(withRegistry());
  asio::io_context ioc;
  tcp::socket s = connectTo(ioc, h.addr);
  // The head and a masked ping "xyz" in one write: the parser reads both.
  std::string bytes =
      "GET /terminal/local/connect?key=" + kKey + "&slot=raw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const unsigned char mask[4] = {1, 2, 3, 4};
  bytes += std::string("\x89\x83", 2);
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<char>("xyz"[i] ^ mask[i]));
  asio::write(s, asio::buffer(bytes));
  std::string reply = readSome(s, 1);
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  while (reply.find(std::string("\x8a\x03xyz", 5)) == std::string::npos) {
    std::string more = readSome(s, 1, std::chrono::seconds(5));
    if (more.empty()) break;
    reply += more;
  }
  ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
  EXPECT_NE(reply.find(std::string("\x8a\x03xyz", 5)), std::string::npos);
}

TEST_F(ServerTest, OversizedHeadIsRefusedAndSilentHeadTimesOutButUpgradedStays) {
  Harness h(withRegistry());
  asio::io_context ioc;
  {
    tcp::socket big = connectTo(ioc, h.addr);
    std::string head = "GET /terminal HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                       std::string(kMaxRequestHeadBytes, 'a') + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(big, asio::buffer(head), ec);
    EXPECT_THAT(readSome(big, 12), ::testing::StartsWith("HTTP/1.1 431"));
  }
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("idle", h.WS("/terminal/local/connect?key=" + kKey + "&slot=idle")), 0);

  tcp::socket silent = connectTo(ioc, h.addr);
  auto start = std::chrono::steady_clock::now();
  std::string got = readSome(silent, 1, kRequestHeadTimeout + std::chrono::seconds(20));
  EXPECT_EQ(got, "");  // closed without a reply
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRequestHeadTimeout - std::chrono::seconds(1));

  // The upgraded connection outlived the head time-out.
  ws->Ping("idle", "still");
  EXPECT_TRUE(ws->Wait("pong", "idle", wstest::hexOf("still")));
}

// Waits until the server holds `n` connections.
bool waitOpen(Harness& h, size_t n) {
  support::Deadline deadline(kWait);
  while (h.server->OpenConnections() != n && !deadline.Passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return h.server->OpenConnections() == n;
}

// Reads an answer to its end (the server closes after every HTTP answer).
support::HTTPResponse readAnswer(tcp::socket& s) {
  support::HTTPResponse res;
  std::string raw = readSome(s, std::numeric_limits<size_t>::max());
  size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
    res.error = "no answer: " + raw;
    return res;
  }
  res.delivered = true;
  res.status = std::stol(raw.substr(9, 3));
  res.body = raw.substr(headEnd + 4);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      res.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = eol + 2;
  }
  return res;
}

const std::string kUpgradeHead = "GET /terminal/local/connect?key=" + kKey +
                                 "&slot=burst HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A page reconnecting many terminals at once: every one is upgraded, those
// beyond the head budget waiting for a place instead of being refused.
TEST_F(ServerTest, BurstFromOneAddressIsServedInFull) {
  Harness h(withRegistry());
  asio::io_context ioc;
  constexpr size_t kBurst = 100;
  static_assert(kBurst > kMaxRequestHeadsPerPeer);
  // All connected before any sends its head, so the budget is full when the
  // heads arrive.
  std::vector<tcp::socket> socks;
  for (size_t i = 0; i < kBurst; ++i) socks.push_back(connectTo(ioc, h.addr, "127.0.0.1"));
  for (auto& s : socks) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(kUpgradeHead), ec);
  }
  std::map<std::string, size_t> statusLines;
  for (auto& s : socks) ++statusLines[readSome(s, 12).substr(0, 12)];
  EXPECT_EQ(statusLines["HTTP/1.1 101"], kBurst) << ::testing::PrintToString(statusLines);
}

// Connections that send nothing take at most their prefix's share of the
// head budget and never lock out a new client: when a budget is full the new
// one takes the place of the oldest idle head in its way. Upgraded
// connections count for neither.
TEST_F(ServerTest, IdleHeadsGiveWayAndUpgradedConnectionsDoNotCount) {
  struct Case {
    std::string name;
    std::vector<std::string> idleFrom;  // each holds its prefix's share of idle heads
    std::string newcomer;
    bool evicts;  // the newcomer takes the oldest idle head's place
  };
  std::vector<std::string> prefixes, oneSlash24;
  for (size_t i = 1; i <= kMaxRequestHeads / kMaxRequestHeadsPerPeer; ++i) {
    prefixes.push_back("127.0." + std::to_string(i) + ".1");
    oneSlash24.push_back("127.0.0." + std::to_string(i));
  }
  const std::vector<Case> cases = {
      {"its own prefix's share", {"127.0.0.1"}, "127.0.0.1", true},
      {"the total, from a prefix each", prefixes, "127.0.200.1", true},
      {"many addresses of one prefix", oneSlash24, "127.0.200.1", false},
  };
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string u1 = "u1-" + std::to_string(n), u2 = "u2-" + std::to_string(n);
    Harness h(withRegistry());
    ASSERT_EQ(ws->Open(u1, h.WS("/terminal/local/connect?key=" + kKey + "&slot=held")), 0);
    ASSERT_EQ(ws->Open(u2, h.WS("/terminal/local/connect?key=" + kKey + "&slot=held")), 0);
    ASSERT_TRUE(h.hooks.WaitFor("started local-slot-held", kWait, 2));
    asio::io_context ioc;
    std::vector<tcp::socket> held;
    std::map<std::string, size_t> perPrefix;
    for (const std::string& from : c.idleFrom) {
      for (size_t i = 0; i < kMaxRequestHeadsPerPeer; ++i) held.push_back(connectTo(ioc, h.addr, from));
      ++perPrefix[from.substr(0, from.rfind('.'))];
    }
    // Beyond a prefix's share the rest wait in line (up to its bound), and
    // beyond the line they are refused: only the first are held.
    size_t open = 2;
    for (const auto& [prefix, n] : perPrefix) {
      open += std::min(n * kMaxRequestHeadsPerPeer, kMaxRequestHeadsPerPeer + kMaxWaitingHeadsPerPeer);
    }
    ASSERT_TRUE(waitOpen(h, open)) << h.server->OpenConnections() << " open, not " << open;

    tcp::socket extra = connectTo(ioc, h.addr, c.newcomer);
    asio::write(extra, asio::buffer(std::string("GET /terminal/connect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    EXPECT_EQ(readAnswer(extra).status, 400);  // answered, not refused
    if (c.evicts) EXPECT_EQ(readSome(held.front(), 1), "");  // closed without an answer

    ws->Ping(u1, "alive");
    EXPECT_TRUE(ws->Wait("pong", u1, wstest::hexOf("alive")));
    held.clear();  // the server lets go of them all
    EXPECT_TRUE(waitOpen(h, 2)) << h.server->OpenConnections();
    ws->Close(u1);
    ws->Close(u2);
  }
}

// ---------------------------------------------------------------------------
// WebSocket sessions with a real shell.

TEST_F(ServerTest, RemoteConnectCarriesItsIdentity) {
  Config cfg;
  cfg.SessionRegistry = NewSessionRegistry();
  Harness h(cfg);
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Open("bad", h.WS("/terminal/connect?session_id=s1&lan_token=nope&app_device_id=app")), 401);
  ASSERT_EQ(ws->Open("r", h.WS("/terminal/connect?session_id=s1&task_id=t1&lan_token=good&app_device_id=app"
                                "&registry_key=remote-key&tmux_session=ts&tmux_window=tw")),
            0);
  EXPECT_EQ(h.lastAuth().SessionID, "s1");
  EXPECT_EQ(h.lastAuth().TaskID, "t1");
  EXPECT_EQ(h.lastAuth().RegistryKey, "remote-key");
  EXPECT_EQ(h.lastAuth().AppDeviceID, "app");
  EXPECT_EQ(h.lastAuth().TmuxSession, "ts");
  EXPECT_EQ(h.lastAuth().TmuxWindow, "tw");
  ASSERT_TRUE(h.hooks.WaitFor("started s1"));
  ws->Input("r", "echo remote-$((6*7))\r");
  auto out = ws->WaitOutput("r", "remote-42");
  ASSERT_TRUE(out) << ws->Output();
  EXPECT_EQ((*out)["type"], "output");
  EXPECT_EQ((*out)["session_id"], "s1");
  EXPECT_EQ((*out)["task_id"], "t1");
  EXPECT_EQ((*out)["data"], (*out)["text"]);
  ws->Close("r");
  EXPECT_TRUE(ws->Wait("closed", "r", "\"code\":1005"));
  EXPECT_TRUE(h.hooks.WaitFor("detached s1"));
  EXPECT_EQ(h.hooks.Count("closed"), 0);
}

TEST_F(ServerTest, TwoClientsShareAShellAndTerminateEndsItForBoth) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("a", h.WS("/terminal/local/connect?key=" + kKey + "&slot=7")), 0);
  ASSERT_EQ(ws->Open("b", h.WS("/terminal/local/connect?key=" + kKey + "&slot=7&task_id=other-task")), 0);

  // Input from either reaches the one shell, and both see its output.
  ws->Input("a", "SHARED=yes-$((40+2)); echo set-$((1+1))\r");
  ASSERT_TRUE(ws->WaitOutput("a", "set-2")) << ws->Output();  // the two connections are not ordered
  ws->Input("b", "echo \"from-b-$SHARED\"\r");
  auto outA = ws->WaitOutput("a", "from-b-yes-42");
  auto outB = ws->WaitOutput("b", "from-b-yes-42");
  ASSERT_TRUE(outA && outB) << ws->Output();
  EXPECT_EQ((*outA)["session_id"], "local-slot-7");
  EXPECT_FALSE(outA->contains("task_id"));
  // The session identifier is generated from the key, the task is the connection's own.
  EXPECT_EQ((*outB)["session_id"], "local-slot-7");
  EXPECT_EQ((*outB)["task_id"], "other-task");

  // "terminate" from a: the shell ends for both.
  ws->SendMessage("a", {{"type", "terminate"}});
  EXPECT_TRUE(h.hooks.WaitFor("closed local-slot-7"));
  EXPECT_EQ(h.hooks.Count("detached local-slot-7"), 0);
  EXPECT_TRUE(ws->Wait("closed", "a"));
  // b's output ended with the shell; its connection stays until its next
  // frame, which is still answered. b cannot see when its output pump has
  // ended, so it pings until the connection closes after a pong.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; i++) {
    const std::string payload = "after-" + std::to_string(i);
    ws->Ping("b", payload);
    if (!ws->Wait("pong", "b", wstest::hexOf(payload))) break;  // closed meanwhile
    closed = ws->Wait("closed", "b", {}, std::chrono::seconds(1)).has_value();
  }
  EXPECT_TRUE(closed || ws->Wait("closed", "b")) << ws->Output();
  EXPECT_TRUE(h.hooks.WaitFor("detached local-slot-7"));
  EXPECT_EQ(h.hooks.Count("closed local-slot-7"), 1);

  // The next connection on the key gets a new shell, without the old variable.
  ASSERT_EQ(ws->Open("c", h.WS("/terminal/local/connect?key=" + kKey + "&slot=7")), 0);
  ws->Input("c", "echo \"fresh-[$SHARED]-$((1+1))\"\r");
  EXPECT_TRUE(ws->WaitOutput("c", "fresh-[]-2")) << ws->Output();
}

TEST_F(ServerTest, NewAttachmentReceivesEarlierOutputFirst) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("first", h.WS("/terminal/local/connect?key=" + kKey + "&registry_key=replay")), 0);
  ws->Input("first", "echo replayed-$((2*3))\r");
  ASSERT_TRUE(ws->WaitOutput("first", "replayed-6"));
  ws->Close("first");
  ASSERT_TRUE(ws->Wait("closed", "first"));
  ASSERT_EQ(ws->Open("second", h.WS("/terminal/local/connect?key=" + kKey + "&registry_key=replay")), 0);
  auto replay = ws->WaitOutput("second", "replayed-6");
  ASSERT_TRUE(replay) << ws->Output();
  EXPECT_EQ((*replay)["session_id"], "local-replay");
}

// A pseudo-terminal keeps 16 bits of each size: 65536 columns became 0, and
// 70000x65537 became 4464x1. Sizes past the largest screen are clamped.
TEST_F(ServerTest, ResizesPastTheLargestScreenAreClamped) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_EQ(ws->Open("p", h.WS("/terminal/local/connect?key=" + kKey + "&slot=4")), 0);
  ASSERT_TRUE(h.hooks.WaitFor("started local-slot-4"));
  struct Case {
    int64_t cols, rows;
    const char* want;  // what stty reports: rows, then columns
  };
  const Case cases[] = {{65536, 65536, "500 1000"}, {70000, 65537, "500 1000"}, {1001, 24, "24 1000"},
                        {80, 501, "500 80"}, {132, 43, "43 132"}};
  int n = 0;
  for (const Case& c : cases) {
    ws->SendMessage("p", {{"type", "resize"}, {"cols", c.cols}, {"rows", c.rows}});
    // Quoted as typed, so only the shell's answer holds the mark whole.
    ws->Input("p", "stty size; echo size-'" + std::to_string(++n) + "-done'\r");
    ASSERT_TRUE(ws->WaitOutput("p", "size-" + std::to_string(n) + "-done")) << ws->Output();
  }
  std::string out;
  for (const nlohmann::json& m : ws->Messages("p")) {
    if (m.is_object() && m.value("type", "") == "output") out += m.value("data", std::string());
  }
  // A shell that sees the resize at its prompt may redraw the line (a cursor
  // move before the answer): only the text counts here.
  out = std::regex_replace(out, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  size_t from = 0;
  n = 0;
  for (const Case& c : cases) {
    const size_t end = out.find("size-" + std::to_string(++n) + "-done\r", from);
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_NE(out.substr(from, end - from).find(std::string("\n") + c.want + "\r"), std::string::npos)
        << c.cols << "x" << c.rows << ":\n" << out.substr(from, end - from);
    from = end;
  }
}

TEST_F(ServerTest, ControlFramesAndProblemsKeepTheConnection) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("p", h.WS("/terminal/local/connect?key=" + kKey + "&slot=3")), 0);
  ASSERT_TRUE(h.hooks.WaitFor("started local-slot-3"));

  ws->Ping("p", "abc");
  EXPECT_TRUE(ws->Wait("pong", "p", "\"hex\":\"616263\""));
  ws->SendBinary("p", std::string("\x00\x01", 2));
  ws->Pong("p", "x");
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-3 unsupported websocket opcode 2"));
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-3 unsupported websocket opcode 10"));

  ws->SendText("p", "{not json");
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-3 decode terminal message: "));
  ws->SendMessage("p", {{"type", "INPUT"}, {"text", "x"}});
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-3 unsupported terminal message type \"INPUT\""));
  ws->SendMessage("p", {{"type", "input"}});
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-3 input data is required"));
  ws->SendText("p", "null");
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-3 terminal message type is required"));
  ws->SendMessage("p", {{"type", "resize"}, {"cols", 0}, {"rows", 50}});
  ws->SendMessage("p", {{"type", "snapshot"}});  // answered with one picture of the screen

  // JSON ping and pong, with and without a timestamp.
  ws->SendMessage("p", {{"type", "ping"}, {"timestamp", 1712345678901}});
  ASSERT_TRUE(ws->Wait("text", "p", "1712345678901"));
  ws->SendMessage("p", {{"type", "ping"}});
  ws->SendMessage("p", {{"type", "resize"}, {"cols", 100}, {"rows", 31}});
  ws->Input("p", "stty size; echo size-done-$((3*3))\r");
  ASSERT_TRUE(ws->WaitOutput("p", "size-done-9")) << ws->Output();
  std::string all;
  int pongs = 0;
  int snapshots = 0;
  for (const std::string& raw : ws->RawMessages("p")) {
    auto m = nlohmann::json::parse(raw);
    if (m.value("type", "") == "pong") {
      ++pongs;
      const char* want = pongs == 1 ? R"({"type":"pong","session_id":"local-slot-3","timestamp":1712345678901})"
                                    : R"({"type":"pong","session_id":"local-slot-3"})";
      EXPECT_EQ(raw, want);
    }
    if (m.value("type", "") == "output" && m.contains("snapshot")) {
      ++snapshots;
      EXPECT_TRUE(m["snapshot"].get<bool>());
      EXPECT_THAT(m.value("text", ""), StartsWith("\x1b" "c"));
      continue;
    }
    if (m.value("type", "") == "output") all += m.value("text", "");
  }
  EXPECT_EQ(pongs, 2);
  EXPECT_EQ(snapshots, 1);
  EXPECT_THAT(all, HasSubstr("31 100"));  // the resize with cols 0 changed nothing

  // Only the reported problems above: nothing else went wrong.
  EXPECT_EQ(h.hooks.Count("error"), 6) << h.hooks.Dump();
  ws->Close("p");
  EXPECT_TRUE(ws->Wait("closed", "p", "\"code\":1005"));
  EXPECT_TRUE(h.hooks.WaitFor("detached local-slot-3"));
}

TEST_F(ServerTest, ShellExitingByItselfLeavesTheConnectionUntilTheNextFrame) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("e", h.WS("/terminal/local/connect?key=" + kKey + "&slot=exit")), 0);
  ws->Input("e", "echo bye-$((5*5)); exit 3\r");
  ASSERT_TRUE(ws->WaitOutput("e", "bye-25"));
  // No close frame comes; the next frame is still answered, then the connection ends.
  EXPECT_FALSE(ws->Wait("closed", "e", "", std::chrono::seconds(2)));
  ws->SendMessage("e", {{"type", "ping"}, {"timestamp", 9}});
  EXPECT_TRUE(ws->Wait("text", "e", "\\\"timestamp\\\":9"));
  auto closed = ws->Wait("closed", "e");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1006);  // no close frame
  EXPECT_TRUE(h.hooks.WaitFor("detached local-slot-exit"));
  EXPECT_EQ(h.hooks.Count("error"), 0) << h.hooks.Dump();
}

// ---------------------------------------------------------------------------
// Without a registry, and with sessions whose behaviour the test controls.

// A session whose output the test feeds, with an optional snapshot.
class ScriptedSession : public PTYSession, public SessionSnapshotter {
 public:
  base::Error Close() override {
    ++closes;
    out.Close();
    return base::Error();
  }
  OutputStream Output() override { return out; }
  base::Error Resize(int, int) override { return base::Error(); }
  base::Error Wait() override { return waitErr; }
  base::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    written += data;
    return base::Error();
  }
  std::string Snapshot() override { return snapshot; }
  SessionSnapshotter* AsSnapshotter() override { return this; }

  OutputStream out{64};
  std::atomic<int> closes{0};
  std::string snapshot;
  base::Error waitErr;
  std::mutex mu;
  std::string written;
};

TEST_F(ServerTest, WithoutRegistryEachConnectionOwnsItsSession) {
  std::vector<std::shared_ptr<ScriptedSession>> made;
  std::mutex madeMu;
  Config cfg;
  cfg.EnableLocalBrowser = true;
  cfg.NewSession = [&](const SessionInfo& info) -> base::Result<std::shared_ptr<PTYSession>> {
    if (info.RegistryKey == "slot:fail") return base::NewError("no shell today");
    auto s = std::make_shared<ScriptedSession>();
    s->snapshot = "SCREEN";
    s->waitErr = base::NewError("shell wait failed");
    std::lock_guard<std::mutex> lock(madeMu);
    made.push_back(s);
    return std::shared_ptr<PTYSession>(s);
  };
  Harness h(cfg);
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);

  // A failing attach: reported, the connection closes with 1011 and the
  // error as its reason, no other hook.
  ASSERT_EQ(ws->Open("f", h.WS("/terminal/local/connect?key=" + kKey + "&slot=fail")), 0);
  auto failed = ws->Wait("closed", "f");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["code"], 1011);
  EXPECT_EQ((*failed)["reason"], "no shell today");
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-fail no shell today"));
  EXPECT_EQ(h.hooks.Count("started local-slot-fail"), 0);

  // A connection is open for its client before the server has attached it,
  // so y waits for x's attachment: the sessions are made in that order.
  ASSERT_EQ(ws->Open("x", h.WS("/terminal/local/connect?key=" + kKey + "&slot=1")), 0);
  ASSERT_TRUE(h.hooks.WaitFor("started local-slot-1")) << h.hooks.Dump();
  ASSERT_EQ(ws->Open("y", h.WS("/terminal/local/connect?key=" + kKey + "&slot=1")), 0);
  ASSERT_TRUE(h.hooks.WaitFor("started local-slot-1", kWait, 2)) << h.hooks.Dump();
  std::shared_ptr<ScriptedSession> sx, sy;
  {
    std::lock_guard<std::mutex> lock(madeMu);
    ASSERT_EQ(made.size(), 2u);  // same key, two sessions
    sx = made[0];
    sy = made[1];
  }
  ws->SendMessage("x", {{"type", "snapshot"}});
  auto snap = ws->Wait("text", "x", "snapshot");
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["data"],
            R"({"type":"output","data":"SCREEN","text":"SCREEN","session_id":"local-slot-1","snapshot":true})");
  ws->SendMessage("x", {{"type", "paste"}, {"text", "line1\nline2\n"}, {"data", "ignored"}});
  ws->SendMessage("x", {{"type", "input"}, {"text", ""}, {"data", "\r"}});
  ws->Ping("x", "sync");
  ASSERT_TRUE(ws->Wait("pong", "x"));
  {
    std::lock_guard<std::mutex> lock(sx->mu);
    EXPECT_EQ(sx->written, "line1\nline2\n\r");
  }

  // One output chunk is one frame; the session's end reports the wait failure.
  ASSERT_EQ(sx->out.TrySend(std::make_shared<const std::string>("chunk-one")), base::SendStatus::kSent);
  ASSERT_TRUE(ws->WaitOutput("x", "chunk-one"));
  sx->out.Close();
  EXPECT_TRUE(h.hooks.WaitFor("error local-slot-1 shell wait failed"));

  // A client close frame: the session is closed and Closed runs, not Detached.
  ws->Close("y");
  EXPECT_TRUE(ws->Wait("closed", "y", "\"code\":1005"));
  EXPECT_TRUE(h.hooks.WaitFor("closed local-slot-1"));
  EXPECT_EQ(sy->closes.load(), 1);
  EXPECT_EQ(h.hooks.Count("detached"), 0);
}

TEST_F(ServerTest, ShutdownEndsOpenConnectionsThroughTheirEndAction) {
  auto h = std::make_unique<Harness>(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("s", h->WS("/terminal/local/connect?key=" + kKey + "&slot=shutdown")), 0);
  ASSERT_TRUE(h->hooks.WaitFor("started local-slot-shutdown"));
  h->server->Shutdown();
  EXPECT_TRUE(h->hooks.WaitFor("detached local-slot-shutdown", std::chrono::seconds(1)));
  EXPECT_TRUE(ws->Wait("closed", "s"));
  EXPECT_EQ(h->server->OpenConnections(), 0u);
}

// ---------------------------------------------------------------------------
// Admitted remote connections are asked about again.

// What the fake control server says of each session: it admits everyone at
// first; a test then has it refuse a session, or become unreachable for it.
class ControlVerdicts {
 public:
  enum class Verdict { kAdmit, kRefuse, kUnreachable };
  static inline const base::Error kUnreachableErr = base::NewError("dial control server: connection refused");

  Config Wire(Config cfg) {
    cfg.Auth = [this](const AuthRequest& r) {
      Verdict v;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++asked_[r.SessionID];
        v = verdicts_[r.SessionID];
      }
      cv_.notify_all();
      switch (v) {
        case Verdict::kAdmit: return base::Error();
        case Verdict::kRefuse: return base::NewError("session closed");
        case Verdict::kUnreachable: return base::Wrap("verify terminal connect", kUnreachableErr);
      }
      return base::Error();
    };
    cfg.AuthRefused = [](const base::Error& err) { return !err.Is(kUnreachableErr); };
    return cfg;
  }
  void Set(const std::string& session, Verdict v) {
    std::lock_guard<std::mutex> lock(mu_);
    verdicts_[session] = v;
  }
  int Asked(const std::string& session) {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_[session];
  }
  // Waits until `session` was asked about at least `times` times in all.
  bool WaitAsked(const std::string& session, int times, support::Deadline deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline.At(), [&] { return asked_[session] >= times; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Verdict> verdicts_;
  std::map<std::string, int> asked_;
};

std::string remoteConnect(const std::string& session) {
  return "/terminal/connect?session_id=" + session + "&lan_token=t-" + session + "&app_device_id=app";
}

// Each case: how the connections are asked again (the period, or the agent
// telling the server at once with a period far beyond the test's deadlines).
struct ReverifyCase {
  const char* name;
  std::chrono::steady_clock::duration period;
  bool now;
};

TEST_F(ServerTest, RefusedRemoteConnectionIsClosedAndUnreachableControlServerKeepsIt) {
  const ReverifyCase cases[] = {
      {"period", std::chrono::milliseconds(100), false},
      {"now", std::chrono::hours(1), true},
  };
  for (const ReverifyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ControlVerdicts control;
    Config cfg = control.Wire(withRegistry());
    cfg.ReverifyInterval = tc.period;
    Harness h(cfg);
    auto ws = WSDriver::Start();
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->Open("cut", h.WS(remoteConnect("cut"))), 0);
    ASSERT_EQ(ws->Open("flaky", h.WS(remoteConnect("flaky"))), 0);
    ASSERT_EQ(ws->Open("local", h.WS("/terminal/local/connect?key=" + kKey + "&slot=7")), 0);
    ASSERT_TRUE(h.hooks.WaitFor("started cut"));
    ASSERT_TRUE(h.hooks.WaitFor("started flaky"));
    ASSERT_TRUE(h.hooks.WaitFor("started local-slot-7"));
    const int flakyAskedBefore = control.Asked("flaky");

    control.Set("cut", ControlVerdicts::Verdict::kRefuse);
    control.Set("flaky", ControlVerdicts::Verdict::kUnreachable);
    if (tc.now) h.server->ReverifyNow();

    auto closed = ws->Wait("closed", "cut");
    ASSERT_TRUE(closed) << ws->Output();
    EXPECT_EQ((*closed)["code"], kCloseAccessRevoked);
    EXPECT_EQ((*closed)["reason"], std::string(kAccessRevokedReason));
    EXPECT_TRUE(h.hooks.WaitFor("detached cut"));

    // The unreachable control server is asked twice, so the first answer
    // has been acted on, and the connection lives on.
    support::Deadline deadline(kWait);
    bool askedTwice = false;
    while (!askedTwice && !deadline.Passed()) {
      if (tc.now) h.server->ReverifyNow();
      askedTwice = control.WaitAsked("flaky", flakyAskedBefore + 2,
                                     tc.now ? support::Deadline(std::chrono::milliseconds(100)) : deadline);
    }
    ASSERT_TRUE(askedTwice);
    for (const char* id : {"flaky", "local"}) {
      ws->Ping(id, "alive");
      EXPECT_TRUE(ws->Wait("pong", id)) << id << "\n" << ws->Output();
    }
    ws->SendMessage("flaky", {{"type", "ping"}, {"timestamp", 4242}});
    EXPECT_TRUE(ws->Wait("text", "flaky", "4242"));
    EXPECT_EQ(h.hooks.Count("detached flaky"), 0);
    EXPECT_EQ(h.hooks.Count("detached local-slot-7"), 0);
    // The local route has no token to check.
    EXPECT_EQ(control.Asked("local-slot-7"), 0);

    ws->Close("flaky");
    EXPECT_TRUE(ws->Wait("closed", "flaky", "\"code\":1005"));
  }
}

// ---------------------------------------------------------------------------
// Hardening: the local key, answers' headers, token guessing, bad frames,
// descriptors.

TEST_F(ServerTest, LocalRoutesNeedTheRunsKey) {
  Harness h(withRegistry());
  struct Case {
    std::string name;
    std::string target;
    long status;
  };
  const std::string wrong = kKey.substr(0, kKey.size() - 1) + "X";
  const std::vector<Case> cases = {
      {"page, no key", "/terminal", 403},
      {"page, empty key", "/terminal?key=", 403},
      {"page, wrong key", "/terminal?key=" + wrong, 403},
      {"page, key's prefix", "/terminal?key=" + kKey.substr(0, 8), 403},
      {"page, key and more", "/terminal?key=" + kKey + "x", 403},
      {"page, key", "/terminal?key=" + kKey, 200},
      {"connect, no key", "/terminal/local/connect?slot=1", 403},
      {"connect, wrong key", "/terminal/local/connect?slot=1&key=" + wrong, 403},
      {"connect, second key only", "/terminal/local/connect?slot=1&key=" + wrong + "&key=" + kKey, 403},
      {"connect, key (no upgrade)", "/terminal/local/connect?slot=1&key=" + kKey, 400},
  };
  for (const Case& c : cases) {
    auto res = h.Get(c.target);
    ASSERT_TRUE(res.delivered) << c.name << ": " << res.error;
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 403) EXPECT_EQ(res.body, "forbidden\n") << c.name;
  }
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Open("n", h.WS("/terminal/local/connect?slot=1")), 403);
  EXPECT_EQ(ws->Open("w", h.WS("/terminal/local/connect?slot=1&key=" + wrong)), 403);
  ASSERT_EQ(ws->Open("k", h.WS("/terminal/local/connect?slot=1&key=" + kKey)), 0);
  EXPECT_TRUE(h.hooks.WaitFor("started local-slot-1"));

  // Without a key of its own a server makes one: long, URL-safe, per server.
  auto a = NewServer(Config{});
  auto b = NewServer(Config{});
  EXPECT_GE(a->config().LocalKey.size(), 43u);  // 256 bits in Base64
  EXPECT_NE(a->config().LocalKey, b->config().LocalKey);
  EXPECT_EQ(a->config().LocalKey.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// The SHA-256 of `text` in Base64, by Python's hashlib: a second opinion.
std::string sha256Base64(const std::string& text) {
  support::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", "-c",
               "import base64,hashlib,sys;"
               "print(base64.b64encode(hashlib.sha256(sys.stdin.buffer.read()).digest()).decode())"};
  opts.pipeStdin = true;
  std::string err;
  auto p = support::Process::Start(opts, &err);
  if (!p) return "start failed: " + err;
  p->WriteStdin(text);
  p->CloseStdin();
  (void)p->Wait(kWait);
  auto lines = p->Lines(support::Stream::Stdout);
  return lines.empty() ? std::string() : lines.front();
}

TEST_F(ServerTest, EveryAnswerForbidsFramingSniffingCachingAndForeignLoads) {
  Harness h(withRegistry());
  auto page = h.Get("/terminal?key=" + kKey);
  ASSERT_EQ(page.status, 200);
  const std::string csp = page.Header("Content-Security-Policy").value_or("");

  // The policy lets exactly the page's own inline scripts run (by hash),
  // connects only back here, and refuses framing.
  std::vector<std::string> scripts;
  for (size_t pos = 0;;) {
    size_t open = page.body.find("<script", pos);
    if (open == std::string::npos) break;
    size_t body = page.body.find('>', open) + 1;
    size_t close = page.body.find("</script>", body);
    ASSERT_NE(close, std::string::npos);
    scripts.push_back(page.body.substr(body, close - body));
    pos = close;
  }
  ASSERT_FALSE(scripts.empty());
  for (const std::string& script : scripts) {
    EXPECT_THAT(csp, HasSubstr("'sha256-" + sha256Base64(script) + "'"));
  }
  for (const char* directive : {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'",
                                "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_THAT(csp, HasSubstr(directive));
  }
  EXPECT_THAT(csp, ::testing::Not(::testing::ContainsRegex("script-src[^;]*unsafe")));
  EXPECT_EQ(csp, h.server->ContentSecurityPolicy());

  // Every answer the server gives carries the same headers.
  std::vector<std::pair<std::string, support::HTTPResponse>> answers = {
      {"page", page},
      {"404", h.Get("/nothing")},
      {"405", h.Get("/terminal", {}, "POST")},
      {"400", h.Get("/terminal/connect")},
      {"401", h.Get("/terminal/connect?session_id=s&lan_token=bad&app_device_id=a")},
      {"403", h.Get("/terminal")},
      {"431", h.Get("/terminal", {{"X-Filler", std::string(kMaxRequestHeadBytes, 'a')}})},
  };
  for (const auto& [name, res] : answers) {
    ASSERT_TRUE(res.delivered) << name << ": " << res.error;
    EXPECT_EQ(res.Header("X-Frame-Options").value_or(""), "DENY") << name;
    EXPECT_EQ(res.Header("Content-Security-Policy").value_or(""), csp) << name;
    EXPECT_EQ(res.Header("X-Content-Type-Options").value_or(""), "nosniff") << name;
    EXPECT_EQ(res.Header("Cache-Control").value_or(""), "no-store") << name;
    EXPECT_EQ(res.Header("Referrer-Policy").value_or(""), "no-referrer") << name;
  }
  EXPECT_EQ(answers[6].second.status, 431);
}

TEST_F(ServerTest, FailedTokenChecksFromOneAddressAreCutOffWithoutAskingAuth) {
  Config cfg;
  cfg.SessionRegistry = NewSessionRegistry();
  // A clock the test moves, so the window passes without waiting for it.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsedMs{0};
  cfg.Now = [&] { return start + std::chrono::milliseconds(elapsedMs.load()); };
  Harness h(cfg);
  asio::io_context ioc;
  const std::string bad = "GET /terminal/connect?session_id=s&lan_token=guess&app_device_id=a HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\n\r\n";
  const std::string good = "GET /terminal/connect?session_id=s&lan_token=good&app_device_id=a HTTP/1.1\r\n"
                           "Host: 127.0.0.1\r\n\r\n";
  auto ask = [&](const std::string& from, const std::string& head) {
    tcp::socket s = connectTo(ioc, h.addr, from);
    asio::write(s, asio::buffer(head));
    return readAnswer(s);
  };
  for (int i = 0; i < kMaxFailedAuthsPerPeer; ++i) EXPECT_EQ(ask("127.0.0.1", bad).status, 401) << i;
  EXPECT_EQ(h.authCalls.load(), kMaxFailedAuthsPerPeer);
  // The limit reached: 429 without the callback, whatever the token.
  auto limited = ask("127.0.0.1", bad);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "too many requests\n");
  EXPECT_EQ(ask("127.0.0.1", good).status, 429);
  EXPECT_EQ(h.authCalls.load(), kMaxFailedAuthsPerPeer);
  // So is another address of its /24.
  EXPECT_EQ(ask("127.0.0.3", good).status, 429);
  // Another prefix is asked about as usual, and a good token still passes.
  EXPECT_EQ(ask("127.0.1.3", bad).status, 401);
  EXPECT_EQ(ask("127.0.1.3", good).status, 400);  // admitted; no upgrade headers
  EXPECT_EQ(h.authCalls.load(), kMaxFailedAuthsPerPeer + 2);
  // A query without the three keys is refused before the limit is looked at.
  EXPECT_EQ(ask("127.0.0.1", "GET /terminal/connect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 400);

  // The window passes: the address is asked about again, with a fresh count.
  elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(kFailedAuthWindow).count() - 1;
  EXPECT_EQ(ask("127.0.0.1", good).status, 429);
  elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(kFailedAuthWindow).count();
  const int before = h.authCalls.load();
  EXPECT_EQ(ask("127.0.0.1", good).status, 400);  // admitted
  for (int i = 0; i < kMaxFailedAuthsPerPeer; ++i) EXPECT_EQ(ask("127.0.0.1", bad).status, 401) << i;
  EXPECT_EQ(ask("127.0.0.1", bad).status, 429);
  EXPECT_EQ(h.authCalls.load(), before + 1 + kMaxFailedAuthsPerPeer);
}

// Guesses sent in parallel cannot overshoot the limit: checks still running
// count against it.
TEST_F(ServerTest, ParallelGuessesGetNoMoreChecksThanTheLimit) {
  std::atomic<int> calls{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Config cfg;
  cfg.SessionRegistry = NewSessionRegistry();
  cfg.Auth = [&](const AuthRequest&) {
    ++calls;
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait_for(lock, kWait, [&] { return open; });  // held until every guess is in
    return base::NewError("bad token");
  };
  Harness h(cfg);
  asio::io_context ioc;
  const int guesses = 2 * kMaxFailedAuthsPerPeer;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < guesses; ++i) {
    socks.push_back(connectTo(ioc, h.addr, "127.0.0.4"));
    asio::write(socks.back(), asio::buffer("GET /terminal/connect?session_id=s&lan_token=g" + std::to_string(i) +
                                           "&app_device_id=a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // The prefix's share of checks is running; only then are they let go.
  support::Deadline deadline(kWait);
  while (calls.load() < static_cast<int>(kAuthChecksPerPeer) && !deadline.Passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  std::map<long, int> statuses;
  for (auto& sock : socks) ++statuses[readAnswer(sock).status];
  EXPECT_EQ(calls.load(), kMaxFailedAuthsPerPeer);
  EXPECT_EQ(statuses[401], kMaxFailedAuthsPerPeer);
  EXPECT_EQ(statuses[429], guesses - kMaxFailedAuthsPerPeer);
}

// Two networks' guesses hang on a slow control server; a client from a third
// network is still checked at once, ahead of the guesses waiting their turn.
TEST_F(ServerTest, ValidTokenIsCheckedAheadOfOtherPrefixesWaitingGuesses) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> started;  // lan tokens, as their checks start
  Config cfg;
  cfg.SessionRegistry = NewSessionRegistry();
  cfg.Auth = [&](const AuthRequest& r) {
    std::unique_lock<std::mutex> lock(mu);
    started.push_back(r.LanToken);
    cv.notify_all();
    if (r.LanToken == "good") return base::Error();
    cv.wait_for(lock, kWait, [&] { return open; });
    return base::NewError("bad token");
  };
  Harness h(cfg);
  asio::io_context ioc;
  std::vector<tcp::socket> guesses;
  for (const std::string from : {"127.0.1.1", "127.0.2.1"}) {
    for (int i = 0; i < kMaxFailedAuthsPerPeer; ++i) {
      guesses.push_back(connectTo(ioc, h.addr, from));
      asio::write(guesses.back(), asio::buffer("GET /terminal/connect?session_id=s&lan_token=" + from + "-" +
                                               std::to_string(i) + "&app_device_id=a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return started.size() >= 2 * kAuthChecksPerPeer; }));
  }
  tcp::socket valid = connectTo(ioc, h.addr, "127.0.3.1");
  asio::write(valid, asio::buffer(std::string("GET /terminal/connect?session_id=s&lan_token=good&app_device_id=a "
                                              "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] {
      return std::find(started.begin(), started.end(), "good") != started.end();
    }));
    // No network had more than its share of checks started before it.
    const auto good = std::find(started.begin(), started.end(), "good");
    for (const std::string from : {"127.0.1.1", "127.0.2.1"}) {
      EXPECT_LE(std::count_if(started.begin(), good, [&](const std::string& t) { return t.rfind(from, 0) == 0; }),
                static_cast<long>(kAuthChecksPerPeer))
          << from;
    }
    open = true;
    cv.notify_all();
  }
  EXPECT_EQ(readAnswer(valid).status, 400);  // admitted; no upgrade headers
  std::map<long, int> statuses;
  for (auto& sock : guesses) ++statuses[readAnswer(sock).status];
  EXPECT_EQ(statuses[401], 2 * kMaxFailedAuthsPerPeer);
}

// The local key is guessed no more easily than a token: wrong keys on either
// local route are counted per prefix, and past the limit the prefix gets 429
// without its key being looked at, while other prefixes go on as before.
TEST_F(ServerTest, WrongLocalKeysAreCutOffPerPrefix) {
  Config cfg = withRegistry();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsedMs{0};
  cfg.Now = [&] { return start + std::chrono::milliseconds(elapsedMs.load()); };
  Harness h(cfg);
  asio::io_context ioc;
  const std::string wrong = kKey.substr(0, kKey.size() - 1) + "X";
  auto ask = [&](const std::string& from, const std::string& target) {
    tcp::socket s = connectTo(ioc, h.addr, from);
    asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return readAnswer(s);
  };
  const std::string page = "/terminal?key=";
  const std::string connect = "/terminal/local/connect?slot=1&key=";
  for (int i = 0; i < kMaxFailedAuthsPerPeer; ++i) {
    EXPECT_EQ(ask("127.0.0.1", (i % 2 ? page : connect) + wrong).status, 403) << i;
  }
  struct Case {
    std::string from;
    std::string target;
    long status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", page + wrong, 429},
      {"127.0.0.1", page + kKey, 429},
      {"127.0.0.2", connect + kKey, 429},  // the same /24
      {"127.0.1.1", page + kKey, 200},
      {"127.0.1.1", connect + kKey, 400},  // admitted; no upgrade headers
      {"127.0.1.1", page + wrong, 403},
  };
  for (const Case& c : cases) {
    auto res = ask(c.from, c.target);
    EXPECT_EQ(res.status, c.status) << c.from << " " << c.target;
    if (c.status == 429 && res.status == 429) EXPECT_EQ(res.body, "too many requests\n");
  }
  // The window passes: the right key is taken again.
  elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(kFailedAuthWindow).count();
  EXPECT_EQ(ask("127.0.0.1", page + kKey).status, 200);
}

TEST_F(ServerTest, ConnectionSendingTooManyBadFramesIsClosedAfterItsReports) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("b", h.WS("/terminal/local/connect?key=" + kKey + "&slot=bad")), 0);
  ASSERT_TRUE(h.hooks.WaitFor("started local-slot-bad"));
  // Every kind of bad frame counts; a good message in between does not.
  for (int i = 0; i < kMaxBadFrames; ++i) {
    switch (i % 5) {
      case 0: ws->SendText("b", "{not json"); break;
      case 1: ws->SendMessage("b", {{"type", "INPUT"}}); break;
      case 2: ws->SendBinary("b", "x"); break;
      case 3: ws->SendMessage("b", {{"type", "input"}}); break;
      case 4: ws->SendText("b", "{}"); break;
    }
    ws->SendMessage("b", {{"type", "ping"}, {"timestamp", 1000 + i}});
    ASSERT_TRUE(ws->Wait("text", "b", std::to_string(1000 + i))) << i << "\n" << h.hooks.Dump();
  }
  EXPECT_EQ(h.hooks.Count("error local-slot-bad"), kMaxBadFrames);
  EXPECT_FALSE(ws->Wait("closed", "b", {}, std::chrono::milliseconds(200)));
  // One more: reported like the others, then the connection goes.
  ws->SendText("b", "{still not json");
  EXPECT_TRUE(ws->Wait("closed", "b"));
  EXPECT_TRUE(h.hooks.WaitFor("detached local-slot-bad"));
  EXPECT_EQ(h.hooks.Count("error local-slot-bad"), kMaxBadFrames + 1) << h.hooks.Dump();
}

TEST_F(ServerTest, ListeningAndAcceptedSocketsAreCloseOnExec) {
  Harness h(withRegistry());
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("c", h.WS("/terminal/local/connect?key=" + kKey + "&slot=cloexec")), 0);
  ASSERT_TRUE(h.hooks.WaitFor("started local-slot-cloexec"));
  asio::io_context ioc;
  tcp::socket head = connectTo(ioc, h.addr);  // a connection still in its head
  ASSERT_TRUE(waitOpen(h, 2));
  const int port = std::stoi(h.addr.substr(h.addr.rfind(':') + 1));
  // The server's sockets are the ones whose own port is the server's: the
  // listener, the upgraded connection and the one in its head.
  int found = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != port) continue;
    ++found;
    EXPECT_TRUE(isCloseOnExec(fd)) << "fd " << fd;
  }
  ::closedir(dir);
  EXPECT_EQ(found, 3);
}

}  // namespace
}  // namespace terminal
