// The control API client against the development control server over real
// HTTP on loopback.
#include "internal/client/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/devserver.hpp"

namespace client {
namespace {

using support::DevServer;
using support::Fault;
using support::RecordedRequest;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = DevServer::Start({}, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Reset());
  }

  DevServer& server() { return *server_; }
  Client newClient() { return New(server_->BaseURL()); }

  // Logs in and registers a device; returns the access token and device id.
  std::pair<std::string, std::string> loginAndRegister(const Client& c) {
    auto pair = c.Login(server().Account(), server().Password(), "agent");
    EXPECT_TRUE(pair.ok()) << pair.error().Message();
    auto dev = c.RegisterDevice(pair->AccessToken, RegisterDeviceRequest{"n", "windows", "fp-test", "0.1.0",
                                                                         {"192.168.1.12"}, "sha256:abcd"});
    EXPECT_TRUE(dev.ok()) << dev.error().Message();
    return {pair->AccessToken, dev->DeviceID};
  }

  // The one request recorded for `operation`.
  RecordedRequest only(const std::string& operation) {
    auto reqs = server().Requests(operation);
    EXPECT_EQ(reqs.size(), 1u) << operation;
    return reqs.empty() ? RecordedRequest{} : reqs.back();
  }

  static DevServer* server_;
};

DevServer* ClientTest::server_ = nullptr;

TEST_F(ClientTest, EveryOperationSpeaksTheWireFormat) {
  Client c = newClient();
  auto pair = c.Login(server().Account(), server().Password(), "agent");
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_FALSE(pair->AccessToken.empty());
  EXPECT_FALSE(pair->RefreshToken.empty());
  EXPECT_FALSE(pair->UserID.empty());
  const std::string token = pair->AccessToken;

  auto dev = c.RegisterDevice(token, RegisterDeviceRequest{"host-1", "windows", "fp-1", "0.1.0", {"192.168.1.12"},
                                                           "sha256:abcd"});
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  EXPECT_FALSE(dev->DeviceID.empty());
  EXPECT_EQ(dev->DeviceName, "host-1");
  EXPECT_EQ(dev->LanAddresses, std::vector<std::string>{"192.168.1.12"});
  const std::string deviceID = dev->DeviceID;

  ASSERT_FALSE(c.Heartbeat(token, deviceID)) << "heartbeat";
  auto created = c.CreateSession(token, deviceID, "ios_install_001");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  const std::string sessionID = created->SessionID;
  EXPECT_EQ(created->AppDeviceID, "ios_install_001");
  EXPECT_FALSE(created->LanToken.empty());

  auto got = c.GetSession(token, sessionID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->SessionID, sessionID);
  auto updated = c.UpdateSessionStatus(token, sessionID, "ready");
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->Status, "ready");

  auto verify = c.VerifyTerminalConnect(token, sessionID, created->LanToken, "ios_install_001");
  ASSERT_TRUE(verify.ok()) << verify.error().Message();
  EXPECT_TRUE(verify->Verified);
  EXPECT_TRUE(verify->LanTokenValid);
  auto wrongToken = c.VerifyTerminalConnect(token, sessionID, "not-the-token", "ios_install_001");
  ASSERT_TRUE(wrongToken.ok());
  EXPECT_FALSE(wrongToken->Verified);

  ASSERT_FALSE(c.RecordTerminalEvent(token, sessionID, "attach", "agent", "slot 1"));
  ASSERT_FALSE(c.RecordTerminalEvent(token, sessionID, "detach", "agent", ""));
  ASSERT_FALSE(c.RecordTerminalTaskEvent(token, "task-7", "close", "agent", ""));

  auto timeline = c.GetSessionTimeline(token, sessionID);
  ASSERT_TRUE(timeline.ok()) << timeline.error().Message();
  ASSERT_GE(timeline->Items.size(), 3u);
  EXPECT_EQ(timeline->Items.front().SessionID, sessionID);

  support::RoomOffer offer;
  offer.deviceID = deviceID;
  offer.slot = 2;
  offer.outputRateLimitBytesPerSec = 8192;
  auto offered = server().OfferRoom(offer);
  ASSERT_TRUE(offered);
  auto rooms = c.ListTerminalSignalingRooms(token, deviceID);
  ASSERT_TRUE(rooms.ok()) << rooms.error().Message();
  ASSERT_EQ(rooms->Items.size(), 1u);
  EXPECT_EQ(rooms->Items[0].RoomID, (*offered)["room_id"].get<std::string>());
  EXPECT_EQ(rooms->Items[0].Slot, 2);
  EXPECT_EQ(rooms->Items[0].OutputRateLimitBytesPerSecond, 8192);

  auto refreshed = c.Refresh(pair->RefreshToken);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_NE(refreshed->AccessToken, token);

  struct Want {
    std::string operation, method, path, query, body;
    bool bearer;
  };
  const std::string pw = server().Password();
  const std::vector<Want> wants = {
      {"login", "POST", "/api/auth/login", "",
       R"({"account":")" + server().Account() + R"(","client_type":"agent","password":")" + pw + R"("})", false},
      {"register", "POST", "/api/devices/register", "",
       R"({"device_name":"host-1","device_os_type":"windows","device_fingerprint":"fp-1","agent_version":"0.1.0",)"
       R"("lan_addresses":["192.168.1.12"],"agent_cert_fingerprint":"sha256:abcd"})",
       true},
      {"heartbeat", "POST", "/api/devices/" + deviceID + "/heartbeat", "", "{}", true},
      {"create_session", "POST", "/api/sessions", "",
       R"({"device_id":")" + deviceID + R"(","app_device_id":"ios_install_001"})", true},
      {"get_session", "GET", "/api/sessions/" + sessionID, "", "{}", true},
      {"update_session_status", "POST", "/api/sessions/" + sessionID + "/status", "", R"({"status":"ready"})", true},
      {"get_session_timeline", "GET", "/api/sessions/" + sessionID + "/timeline", "", "{}", true},
      {"task_event", "POST", "/api/terminal-tasks/task-7/event", "", R"({"event":"close","actor":"agent"})", true},
      {"list_rooms", "GET", "/api/terminal/signaling/rooms", "device_id=" + deviceID, "{}", true},
      {"refresh", "POST", "/api/auth/token/refresh", "", R"({"refresh_token":")" + pair->RefreshToken + R"("})",
       false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.operation);
    RecordedRequest r = only(w.operation);
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.path, w.path);
    EXPECT_EQ(r.query, w.query);
    EXPECT_EQ(r.body, w.body);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(w.body.size()));
    if (w.bearer) {
      EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer " + token);
    } else {
      EXPECT_FALSE(r.Header("Authorization").has_value());
    }
  }

  auto verifies = server().Requests("verify");
  ASSERT_EQ(verifies.size(), 2u);
  EXPECT_EQ(verifies[0].path, "/api/sessions/" + sessionID + "/terminal/verify");
  EXPECT_EQ(verifies[0].body, R"({"lan_token":")" + created->LanToken + R"(","app_device_id":"ios_install_001"})");

  // An empty message is left out of the event body altogether.
  auto events = server().Requests("terminal_event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body, R"({"event":"attach","actor":"agent","message":"slot 1"})");
  EXPECT_EQ(events[1].body, R"({"event":"detach","actor":"agent"})");
  auto recorded = server().Events();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_TRUE(recorded[0].hasMessage);
  EXPECT_FALSE(recorded[1].hasMessage);
  EXPECT_EQ(recorded[2].kind, "task");
  EXPECT_EQ(recorded[2].taskID, "task-7");
}

TEST_F(ClientTest, EmptyAccessTokenSendsNoAuthorization) {
  Client c = newClient();
  auto got = c.GetSession("", "sess-1");
  ASSERT_FALSE(got.ok());
  const APIError* api = got.error().As<APIError>();
  ASSERT_NE(api, nullptr) << got.error().Message();
  EXPECT_EQ(api->Code, 4002);
  EXPECT_EQ(got.error().Message(), "get session failed: api error code=4002 message=invalid access token");
  EXPECT_FALSE(only("get_session").Header("Authorization").has_value());
}

TEST_F(ClientTest, QueryValueIsFormEscaped) {
  Client c = newClient();
  auto [token, deviceID] = loginAndRegister(c);
  auto rooms = c.ListTerminalSignalingRooms(token, "a b&c");
  ASSERT_TRUE(rooms.ok()) << rooms.error().Message();
  EXPECT_TRUE(rooms->Items.empty());
  EXPECT_EQ(only("list_rooms").query, "device_id=a+b%26c");
}

// Identifiers come partly from outside clients; escaped as one segment they
// cannot steer an authenticated request to another route.
TEST_F(ClientTest, PathIdentifiersStayOneSegment) {
  Client c = newClient();
  auto [token, deviceID] = loginAndRegister(c);
  ASSERT_TRUE(server().ClearRequests());

  struct Case {
    std::string id;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../../devices/register", "..%2F..%2Fdevices%2Fregister"},
      {"x?y#z", "x%3Fy%23z"},
      {"s p%", "s%20p%25"},
      {"ok-1.2_3~", "ok-1.2_3~"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    ASSERT_TRUE(server().ClearRequests());
    auto got = c.GetSession(token, k.id);
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().As<APIError>(), nullptr) << got.error().Message();
    auto hb = c.Heartbeat(token, k.id);
    ASSERT_NE(hb.As<APIError>(), nullptr) << hb.Message();
    EXPECT_FALSE(c.RecordTerminalTaskEvent(token, k.id, "close", "agent", ""));

    auto reqs = server().Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].operation, "get_session");
    EXPECT_EQ(reqs[0].path, "/api/sessions/" + k.escaped);
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_EQ(reqs[1].operation, "heartbeat");
    EXPECT_EQ(reqs[1].path, "/api/devices/" + k.escaped + "/heartbeat");
    EXPECT_EQ(reqs[2].operation, "task_event");
    EXPECT_EQ(reqs[2].path, "/api/terminal-tasks/" + k.escaped + "/event");
  }
  // An empty identifier leaves an empty segment.
  ASSERT_TRUE(server().ClearRequests());
  EXPECT_TRUE(c.Heartbeat(token, ""));
  EXPECT_EQ(only("heartbeat").path, "/api/devices//heartbeat");
}

TEST_F(ClientTest, EnvelopeDecidesNotTheHTTPStatus) {
  Client c = newClient();
  auto [token, deviceID] = loginAndRegister(c);

  // Status 500 around a code-0 envelope is a success with an empty record.
  ASSERT_TRUE(server().Fail("get_session", Fault::Body(500, R"({"code":0,"data":{}})", "application/json")));
  auto got = c.GetSession(token, "sess-x");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->SessionID, "");

  // A missing code is success too, with whatever data there is.
  ASSERT_TRUE(server().Fail("get_session", Fault::Body(503, R"({"data":{"status":"ready"}})")));
  got = c.GetSession(token, "sess-x");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Status, "ready");

  // 401 with 4002: the APIError sits inside the operation's wrap.
  ASSERT_TRUE(server().Fail("create_session", Fault::Envelope(4002, "invalid access token", 401)));
  auto created = c.CreateSession(token, deviceID, "app");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(), "create session failed: api error code=4002 message=invalid access token");
  const APIError* api = created.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 4002);
  EXPECT_EQ(api->ServerMessage, "invalid access token");
  EXPECT_EQ(created->SessionID, "");

  // A non-zero code with status 200 is an error just the same.
  ASSERT_TRUE(server().Fail("login", Fault::Envelope(4001, "invalid account or password", 200)));
  auto login = c.Login(server().Account(), "wrong", "agent");
  EXPECT_EQ(login.error().Message(), "login failed: api error code=4001 message=invalid account or password");
}

TEST_F(ClientTest, EachOperationWrapsItsAPIError) {
  Client c = newClient();
  struct Case {
    std::string operation;
    std::function<base::Error()> call;
    std::string wrap;
  };
  const std::vector<Case> cases = {
      {"login", [&] { return c.Login("a", "p", "agent").error(); }, "login failed"},
      {"refresh", [&] { return c.Refresh("r").error(); }, "refresh failed"},
      {"register", [&] { return c.RegisterDevice("t", {}).error(); }, "register failed"},
      {"heartbeat", [&] { return c.Heartbeat("t", "d"); }, "heartbeat failed"},
      {"create_session", [&] { return c.CreateSession("t", "d", "a").error(); }, "create session failed"},
      {"get_session", [&] { return c.GetSession("t", "s").error(); }, "get session failed"},
      {"update_session_status", [&] { return c.UpdateSessionStatus("t", "s", "ready").error(); },
       "update session status failed"},
      {"verify", [&] { return c.VerifyTerminalConnect("t", "s", "l", "a").error(); },
       "verify terminal connect failed"},
      {"terminal_event", [&] { return c.RecordTerminalEvent("t", "s", "e", "a", ""); }, "record terminal event failed"},
      {"task_event", [&] { return c.RecordTerminalTaskEvent("t", "k", "e", "a", ""); },
       "record terminal task event failed"},
      {"get_session_timeline", [&] { return c.GetSessionTimeline("t", "s").error(); }, "get session timeline failed"},
      {"list_rooms", [&] { return c.ListTerminalSignalingRooms("t", "d").error(); },
       "list terminal signaling rooms failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.operation);
    ASSERT_TRUE(server().Fail(k.operation, Fault::Envelope(4321, "nope", 418)));
    base::Error err = k.call();
    EXPECT_EQ(err.Message(), k.wrap + ": api error code=4321 message=nope");
    ASSERT_NE(err.As<APIError>(), nullptr);
    EXPECT_EQ(err.As<APIError>()->Code, 4321);
  }
}

TEST_F(ClientTest, UndecodableAnswersQuoteTheWholeBody) {
  Client c = newClient();
  auto [token, deviceID] = loginAndRegister(c);
  struct Case {
    std::string name;
    Fault fault;
    std::string body;
    std::string cause;  // a part of the decoder's text
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::vector<Case> cases = {
      {"empty", Fault::Body(502, ""), "", "unexpected end of input"},
      {"html", Fault::Body(502, html, "text/html"), html, "syntax error"},
      {"code as text", Fault::Body(200, R"({"code":"0","data":{}})"), R"({"code":"0","data":{}})",
       "cannot unmarshal string into field code of type int64"},
      {"data not an object", Fault::Body(200, R"({"code":0,"data":"ok"})"), R"({"code":0,"data":"ok"})",
       "cannot unmarshal string into field data"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(server().Fail("get_session", k.fault));
    auto got = c.GetSession(token, "s");
    ASSERT_FALSE(got.ok());
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg.rfind("decode response: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(k.cause), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(msg.size() - (k.body.size() + 6)), " body=" + k.body) << msg;
    EXPECT_EQ(got.error().As<APIError>(), nullptr);
  }

  // A boolean-map answer with a non-boolean member.
  ASSERT_TRUE(server().Fail("terminal_event", Fault::Envelope(0, "").WithData({{"recorded", "yes"}})));
  base::Error err = c.RecordTerminalEvent(token, "s", "attach", "agent", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("decode response: json: cannot unmarshal string into field data.recorded of type bool", 0),
            0u)
      << err.Message();
}

TEST_F(ClientTest, DecodeErrorKeepsSecretsOut) {
  Client c = newClient();
  struct Case {
    std::string name;
    std::string body;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"type error in a token answer",
       R"({"code":"0","data":{"user_id":"u-1","access_token":"AT-SECRET","refresh_token":"RT-SECRET"}})",
       R"({"code":"0","data":{"user_id":"u-1","access_token":"[redacted]","refresh_token":"[redacted]"}})"},
      {"cut short", R"({"code":0,"data":{"lan_token":"LT-SECRET","password":"PW-SECRE)",
       R"({"code":0,"data":{"lan_token":"[redacted]","password":"[redacted])"},
      {"TURN credentials in a room listing",
       R"({"code":"0","data":{"items":[{"ice_servers":[{"urls":["turn:t"],"username":"TU-SECRET","credential":"TC-SECRET"}]}]}})",
       R"({"code":"0","data":{"items":[{"ice_servers":[{"urls":["turn:t"],"username":"[redacted]","credential":"[redacted]"}]}]}})"},
      {"plain text keeps the complaint",
       R"(proxy: invalid access token; echo {"access_token": "AT-SECRET"})",
       R"(proxy: invalid access token; echo {"access_token": "[redacted]"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(server().Fail("refresh", Fault::Body(200, k.body)));
    auto r = c.Refresh("whatever");
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().Message();
    EXPECT_EQ(msg.rfind("decode response: ", 0), 0u) << msg;
    EXPECT_EQ(msg.substr(msg.size() - (k.quoted.size() + 6)), " body=" + k.quoted) << msg;
    EXPECT_EQ(msg.find("SECRE"), std::string::npos) << msg;
  }
}

// A redirect would carry the login body, password included, and the bearer
// token to whatever place the answer names; it is never followed.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
  std::string error;
  std::unique_ptr<DevServer> elsewhere = DevServer::Start({}, &error);
  ASSERT_TRUE(elsewhere) << error;
  Client c = newClient();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(elsewhere->ClearRequests());
    ASSERT_TRUE(server().Fail("login", Fault::Redirect(status, elsewhere->BaseURL() + "/api/auth/login")));
    auto r = c.Login(server().Account(), server().Password(), "agent");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("decode response: ", 0), 0u) << r.error().Message();
    EXPECT_TRUE(elsewhere->Requests().empty()) << "the request followed the redirect";

    ASSERT_TRUE(server().Fail("heartbeat", Fault::Redirect(status, elsewhere->BaseURL() + "/api/devices/d/heartbeat")));
    EXPECT_TRUE(c.Heartbeat("bearer-secret", "d"));
    EXPECT_TRUE(elsewhere->Requests().empty()) << "the token followed the redirect";
  }
}

TEST_F(ClientTest, TransportFailuresPassUnwrapped) {
  // A port that nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Client c = New(base);
  auto login = c.Login("a", "p", "agent");
  ASSERT_FALSE(login.ok());
  const std::string prefix = "Post \"" + base + "/api/auth/login\": ";
  EXPECT_EQ(login.error().Message().rfind(prefix, 0), 0u) << login.error().Message();
  EXPECT_GT(login.error().Message().size(), prefix.size());

  // A connection reset mid-answer is a transport failure too, not a decode error.
  Client live = newClient();
  ASSERT_TRUE(server().Fail("login", Fault::Reset()));
  auto reset = live.Login(server().Account(), server().Password(), "agent");
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().Message().rfind("Post \"" + server().BaseURL() + "/api/auth/login\": ", 0), 0u)
      << reset.error().Message();
  // The next call works again.
  auto again = live.Login(server().Account(), server().Password(), "agent");
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

// Reads one request head from a raw socket and answers with a fixed envelope,
// to see the request line exactly as sent.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the client call has returned.
  const std::string& Head() const { return head_; }

 private:
  void serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
        "{\"code\":0}";
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST_F(ClientTest, OneTrailingSlashOfTheBaseURLIsDropped) {
  Client one = New(server().BaseURL() + "/");
  EXPECT_EQ(one.BaseURL(), server().BaseURL());
  auto pair = one.Login(server().Account(), server().Password(), "agent");
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(only("login").target, "/api/auth/login");

  // Only one: with two, the request carries a double slash before its path.
  OneShotServer raw;
  Client two = New(raw.URL() + "//");
  EXPECT_EQ(two.BaseURL(), raw.URL() + "/");
  EXPECT_FALSE(two.Heartbeat("", "d"));
  EXPECT_EQ(raw.Head().rfind("POST //api/devices/d/heartbeat HTTP/1.1\r\n", 0), 0u) << raw.Head();

  // The base URL may carry a path prefix: plain concatenation.
  OneShotServer prefixed;
  EXPECT_FALSE(New(prefixed.URL() + "/control/").Heartbeat("", "d"));
  EXPECT_EQ(prefixed.Head().rfind("POST /control/api/devices/d/heartbeat HTTP/1.1\r\n", 0), 0u) << prefixed.Head();
}

TEST_F(ClientTest, OneClientServesManyThreads) {
  Client c = newClient();
  auto [token, deviceID] = loginAndRegister(c);
  auto created = c.CreateSession(token, deviceID, "app");
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(server().ClearRequests());

  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 20;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; i++) {
        auto got = c.GetSession(token, created->SessionID);
        if (!got.ok() || got->SessionID != created->SessionID) failures[t]++;
        if (c.Heartbeat(token, deviceID)) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(server().Requests("get_session").size(), static_cast<size_t>(kThreads * kCallsPerThread));
  EXPECT_EQ(server().Requests("heartbeat").size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

}  // namespace
}  // namespace client
