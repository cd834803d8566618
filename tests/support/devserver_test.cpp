#include "tests/support/devserver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tempdir.hpp"
#include "tests/support/testpki.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using support::DevServer;
using support::Fault;

namespace {

// One API exchange with its decoded envelope.
struct Answer {
  support::HTTPResponse http;
  json envelope;

  int64_t Code() const { return envelope.value("code", int64_t{-1}); }
  std::string Message() const { return envelope.value("message", std::string()); }
  json Data() const { return envelope.value("data", json::object()); }
};

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = DevServer::Start({}, &error);
    ASSERT_TRUE(server_) << error;
  }

  Answer api(std::string_view method, std::string_view path, const json& body = json::object(),
             std::string_view token = {}) {
    Answer a{server_->Call(method, path, body.dump(), token), json()};
    EXPECT_TRUE(a.http.delivered) << method << " " << path << ": " << a.http.error;
    a.envelope = a.http.Json();
    EXPECT_TRUE(a.envelope.is_object()) << a.http.body;
    return a;
  }

  std::string login(std::string_view clientType = "agent") {
    auto pair = server_->Login(clientType);
    EXPECT_TRUE(pair);
    return pair ? pair->accessToken : "";
  }

  std::string registerDevice(const std::string& token, const std::string& fingerprint = "fp-1") {
    auto a = api("POST", "/api/devices/register",
                 {{"device_name", "box"}, {"device_os_type", "linux"}, {"device_fingerprint", fingerprint},
                  {"agent_version", "1.0"}, {"lan_addresses", {"192.0.2.1"}}, {"agent_cert_fingerprint", ""}},
                 token);
    EXPECT_EQ(a.Code(), 0) << a.http.body;
    return a.Data().value("device_id", "");
  }

  json createSession(const std::string& token, const std::string& deviceID, const std::string& appDevice = "app-1") {
    auto a = api("POST", "/api/sessions", {{"device_id", deviceID}, {"app_device_id", appDevice}}, token);
    EXPECT_EQ(a.Code(), 0) << a.http.body;
    return a.Data();
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerTest, BootstrapSequenceIsServedAndRecorded) {
  auto login = api("POST", "/api/auth/login",
                   {{"account", server_->Account()}, {"client_type", "agent"}, {"password", server_->Password()}});
  ASSERT_EQ(login.Code(), 0) << login.http.body;
  std::string token = login.Data().value("access_token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(login.Data().value("refresh_token", "").empty());
  EXPECT_GT(login.Data().value("expires_in", 0), 0);

  std::string device = registerDevice(token);
  ASSERT_FALSE(device.empty());
  // The same machine registering again keeps its identifier; another gets a new one.
  EXPECT_EQ(registerDevice(token), device);
  EXPECT_NE(registerDevice(token, "fp-2"), device);

  auto hb = api("POST", "/api/devices/" + device + "/heartbeat", json::object(), token);
  EXPECT_EQ(hb.Code(), 0);
  EXPECT_EQ(hb.Data().value("online_status", ""), "online");

  json created = createSession(token, device);
  std::string sid = created.value("session_id", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(created.value("status", ""), "pending");
  EXPECT_FALSE(created.value("lan_token", "").empty());

  auto read = api("GET", "/api/sessions/" + sid, json::object(), token);
  EXPECT_EQ(read.Data(), created);

  for (const char* status : {"confirming", "ready"}) {
    auto up = api("POST", "/api/sessions/" + sid + "/status", {{"status", status}}, token);
    EXPECT_EQ(up.Data().value("status", ""), status);
  }
  auto timeline = api("GET", "/api/sessions/" + sid + "/timeline", json::object(), token).Data()["items"];
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[2]["from_status"], "confirming");
  EXPECT_EQ(timeline[2]["to_status"], "ready");

  auto requests = server_->Requests();
  std::vector<std::string> ops;
  for (const auto& r : requests) ops.push_back(r.operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"login", "register", "register", "register", "heartbeat", "create_session",
                                           "get_session", "update_session_status", "update_session_status",
                                           "get_session_timeline"}));
  EXPECT_FALSE(requests[0].Header("authorization"));
  EXPECT_EQ(requests[1].Header("Authorization").value_or(""), "Bearer " + token);
  EXPECT_EQ(requests[6].method, "GET");
  EXPECT_EQ(requests[6].body, "{}");
  EXPECT_EQ(requests[6].Header("content-type").value_or(""), "application/json");
  EXPECT_EQ(requests[0].BodyJSON()["client_type"], "agent");

  EXPECT_EQ(server_->Requests("heartbeat").size(), 1u);
  ASSERT_TRUE(server_->ClearRequests());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DevServerTest, RejectsBadCredentialsAndTokens) {
  auto bad = api("POST", "/api/auth/login",
                 {{"account", server_->Account()}, {"client_type", "agent"}, {"password", "wrong"}});
  EXPECT_NE(bad.Code(), 0);
  auto badType = api("POST", "/api/auth/login",
                     {{"account", server_->Account()}, {"client_type", "Agent"}, {"password", server_->Password()}});
  EXPECT_NE(badType.Code(), 0);

  std::string token = login();
  std::string device = registerDevice(token);
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {{"missing", ""}, {"unknown", "not-a-token"}, {"refresh token as access token", ""}};
  auto pair = server_->Login();
  ASSERT_TRUE(pair);
  cases[2].token = pair->refreshToken;
  for (const auto& c : cases) {
    auto a = api("POST", "/api/devices/" + device + "/heartbeat", json::object(), c.token);
    EXPECT_EQ(a.Code(), 4002) << c.name;
    EXPECT_EQ(a.Message(), "invalid access token") << c.name;
  }

  // Invalidating every access token leaves refresh working; the refresh token is single-use.
  ASSERT_TRUE(server_->InvalidateTokens());
  EXPECT_EQ(api("POST", "/api/devices/" + device + "/heartbeat", json::object(), token).Code(), 4002);
  auto refreshed = api("POST", "/api/auth/token/refresh", {{"refresh_token", pair->refreshToken}});
  ASSERT_EQ(refreshed.Code(), 0) << refreshed.http.body;
  EXPECT_EQ(refreshed.Data().value("user_id", ""), pair->userID);
  std::string fresh = refreshed.Data().value("access_token", "");
  EXPECT_EQ(api("POST", "/api/devices/" + device + "/heartbeat", json::object(), fresh).Code(), 0);
  EXPECT_NE(api("POST", "/api/auth/token/refresh", {{"refresh_token", pair->refreshToken}}).Code(), 0);

  ASSERT_TRUE(server_->InvalidateTokens(/*refreshTokensToo=*/true));
  EXPECT_NE(
      api("POST", "/api/auth/token/refresh", {{"refresh_token", refreshed.Data().value("refresh_token", "")}}).Code(),
      0);
}

TEST(DevServerTokens, ShortLivedAccessTokensExpire) {
  support::DevServerOptions options;
  options.accessTokenTTLSeconds = 1;
  std::string error;
  auto server = DevServer::Start(options, &error);
  ASSERT_TRUE(server) << error;
  auto pair = server->Login();
  ASSERT_TRUE(pair);
  // Poll until the token is refused; the deadline is far beyond the 1 s lifetime.
  int64_t code = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    code = server->Call("POST", "/api/devices/register", "{}", pair->accessToken).Json().value("code", int64_t{-1});
    if (code == 4002) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(code, 4002);
}

TEST_F(DevServerTest, FaultModes) {
  std::string token = login();
  std::string device = registerDevice(token);
  const std::string hbPath = "/api/devices/" + device + "/heartbeat";

  // Envelope error with an HTTP status and data; only the next call is hit.
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Envelope(5001, "boom", 500).WithData({{"x", 1}})));
  auto env = api("POST", hbPath, json::object(), token);
  EXPECT_EQ(env.http.status, 500);
  EXPECT_EQ(env.Code(), 5001);
  EXPECT_EQ(env.Message(), "boom");
  EXPECT_EQ(env.Data(), json({{"x", 1}}));
  EXPECT_EQ(api("POST", hbPath, json::object(), token).Code(), 0);

  // Raw bodies that are no envelope, including an empty one.
  struct BodyCase {
    int status;
    std::string body;
    std::string contentType;
  } bodies[] = {{502, "Bad Gateway", "text/plain; charset=utf-8"},
                {503, "<html><body>unavailable</body></html>", "text/html"},
                {500, "", "text/plain"}};
  for (const auto& c : bodies) {
    ASSERT_TRUE(server_->Fail("heartbeat", Fault::Body(c.status, c.body, c.contentType)));
    auto res = server_->Call("POST", hbPath, "{}", token);
    ASSERT_TRUE(res.delivered) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("content-type").value_or(""), c.contentType);
  }

  // A connection reset in the middle of the answer is a transport failure.
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Reset()));
  auto reset = server_->Call("POST", hbPath, "{}", token);
  EXPECT_FALSE(reset.delivered);

  // A delay longer than the client's time-out; the server stays usable.
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Delay(20s)));
  auto slow = server_->Call("POST", hbPath, "{}", token, 300ms);
  EXPECT_FALSE(slow.delivered);
  EXPECT_EQ(api("POST", hbPath, json::object(), token).Code(), 0);
  // A short delay still answers normally.
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Delay(50ms)));
  EXPECT_EQ(api("POST", hbPath, json::object(), token).Code(), 0);

  // Invalidate: this call and later ones with the same token are refused.
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Invalidate()));
  EXPECT_EQ(api("POST", hbPath, json::object(), token).Code(), 4002);
  EXPECT_EQ(api("POST", hbPath, json::object(), token).Code(), 4002);
  EXPECT_EQ(api("POST", hbPath, json::object(), login()).Code(), 0);

  // Every faulted call was still recorded.
  EXPECT_EQ(server_->Requests("heartbeat").size(), 12u);
}

TEST_F(DevServerTest, FaultCountsSkipsAndLogin) {
  std::string token = login();
  std::string device = registerDevice(token);
  const std::string hbPath = "/api/devices/" + device + "/heartbeat";
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Envelope(5002, "second and third").After(1).Times(2)));
  std::vector<int64_t> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(api("POST", hbPath, json::object(), token).Code());
  EXPECT_EQ(codes, (std::vector<int64_t>{0, 5002, 5002, 0}));

  ASSERT_TRUE(server_->FailLogin(2));
  EXPECT_FALSE(server_->Login());
  EXPECT_FALSE(server_->Login());
  EXPECT_TRUE(server_->Login());

  // Faults for other operations are left alone; clearing drops pending ones.
  ASSERT_TRUE(server_->Fail("get_session", Fault::Reset()));
  EXPECT_EQ(api("POST", hbPath, json::object(), token).Code(), 0);
  ASSERT_TRUE(server_->ClearFaults());
  json session = createSession(token, device);
  EXPECT_EQ(api("GET", "/api/sessions/" + session.value("session_id", ""), json::object(), token).Code(), 0);

  // Unknown operations and modes are refused rather than silently ignored.
  auto unknownOp = server_->Call("POST", "/_dev/fail", json({{"operation", "lgoin"}, {"mode", "reset"}}).dump());
  EXPECT_NE(unknownOp.Json().value("code", 0), 0);
  auto unknownMode = server_->Call("POST", "/_dev/fail", json({{"operation", "login"}, {"mode", "explode"}}).dump());
  EXPECT_NE(unknownMode.Json().value("code", 0), 0);
}

TEST_F(DevServerTest, ScriptedSessionStatuses) {
  std::string token = login();
  std::string device = registerDevice(token);
  std::string first = createSession(token, device).value("session_id", "");
  std::string second = createSession(token, device).value("session_id", "");
  auto status = [&](const std::string& sid) {
    return api("GET", "/api/sessions/" + sid, json::object(), token).Data().value("status", "");
  };

  ASSERT_TRUE(server_->ScriptSessionStatuses({"closed", "closed"}));
  EXPECT_EQ(status(first), "closed");
  EXPECT_EQ(status(second), "closed");
  EXPECT_EQ(status(first), "pending");

  ASSERT_TRUE(server_->ScriptSessionStatuses({"closed"}, second));
  EXPECT_EQ(status(first), "pending");
  EXPECT_EQ(status(second), "closed");
  EXPECT_EQ(status(second), "pending");
}

TEST_F(DevServerTest, TerminalVerifyAndEvents) {
  std::string token = login();
  std::string device = registerDevice(token);
  json session = createSession(token, device, "phone-1");
  std::string sid = session.value("session_id", "");
  std::string lan = session.value("lan_token", "");
  const std::string path = "/api/sessions/" + sid + "/terminal/verify";

  struct Case {
    std::string lanToken, appDevice;
    bool verified, valid;
  } cases[] = {{lan, "phone-1", true, true}, {lan, "phone-2", false, true}, {"wrong", "phone-1", false, false},
               {"", "phone-1", false, false}};
  for (const auto& c : cases) {
    auto a = api("POST", path, {{"lan_token", c.lanToken}, {"app_device_id", c.appDevice}}, token);
    ASSERT_EQ(a.Code(), 0) << a.http.body;
    EXPECT_EQ(a.Data().value("session_id", ""), sid);
    EXPECT_EQ(a.Data().value("verified", !c.verified), c.verified) << c.lanToken << " " << c.appDevice;
    EXPECT_EQ(a.Data().value("lan_token_valid", !c.valid), c.valid) << c.lanToken << " " << c.appDevice;
  }
  EXPECT_NE(api("POST", "/api/sessions/nope/terminal/verify", {{"lan_token", lan}}, token).Code(), 0);

  auto ev = api("POST", "/api/sessions/" + sid + "/terminal/event", {{"event", "attach"}, {"actor", "agent"}}, token);
  EXPECT_EQ(ev.Code(), 0);
  EXPECT_TRUE(ev.Data().value("recorded", false));
  api("POST", "/api/terminal-tasks/task-9/event", {{"event", "close"}, {"actor", "agent"}, {"message", "bye"}}, token);
  // The agent's loopback page records under session ids of its own making;
  // other unknown sessions are still refused.
  auto local = api("POST", "/api/sessions/local-slot-1/terminal/event", {{"event", "detach"}, {"actor", "agent"}}, token);
  EXPECT_EQ(local.Code(), 0) << local.http.body;
  EXPECT_NE(api("POST", "/api/sessions/nope/terminal/event", {{"event", "detach"}}, token).Code(), 0);
  EXPECT_NE(api("POST", "/api/sessions/local-slot-1/terminal/event", {{"event", "detach"}}, "").Code(), 0);
  auto events = server_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].sessionID, "local-slot-1");
  EXPECT_EQ(events[0].kind, "session");
  EXPECT_EQ(events[0].sessionID, sid);
  EXPECT_EQ(events[0].event, "attach");
  EXPECT_FALSE(events[0].hasMessage);
  EXPECT_EQ(events[1].kind, "task");
  EXPECT_EQ(events[1].taskID, "task-9");
  EXPECT_EQ(events[1].message, "bye");
  EXPECT_TRUE(events[1].hasMessage);
}

TEST_F(DevServerTest, RoomListingAndSignaling) {
  std::string agent = login();
  std::string device = registerDevice(agent);
  auto app = server_->AppToken();
  ASSERT_TRUE(app);

  support::RoomOffer offer;
  offer.slot = 3;
  offer.iceServers = json::array({{{"urls", {"stun:198.19.1.1:3478"}}}});
  offer.outputRateLimitBytesPerSec = 4096;
  auto room = server_->OfferRoom(offer);
  ASSERT_TRUE(room);
  std::string roomID = room->value("room_id", "");
  // Offered to another device: not listed for ours.
  support::RoomOffer other;
  other.deviceID = "dev-other";
  ASSERT_TRUE(server_->OfferRoom(other));

  auto listed = api("GET", "/api/terminal/signaling/rooms?device_id=" + device, json::object(), agent).Data()["items"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["room_id"], roomID);
  EXPECT_EQ(listed[0]["device_id"], device);
  EXPECT_EQ(listed[0]["slot"], 3);
  EXPECT_EQ(listed[0]["output_rate_limit_bytes_per_sec"], 4096);
  EXPECT_EQ(listed[0]["ice_servers"][0]["urls"][0], "stun:198.19.1.1:3478");
  EXPECT_FALSE(listed[0].value("task_id", "").empty());

  const std::string msgs = "/api/terminal/signaling/rooms/" + roomID + "/messages";
  auto send = [&](const std::string& token, const std::string& from, const std::string& type) {
    auto a = api("POST", msgs, {{"from", from}, {"payload", type + "-payload"}, {"type", type}}, token);
    EXPECT_EQ(a.Code(), 0) << a.http.body;
    return a.Data();
  };
  auto receive = [&](const std::string& token, const std::string& query) {
    return api("GET", msgs + "?" + query, json::object(), token);
  };

  json offerMsg = send(app->accessToken, "app", "offer");
  EXPECT_EQ(offerMsg["to"], "agent");
  EXPECT_EQ(offerMsg["room_id"], roomID);
  EXPECT_EQ(offerMsg["device_id"], device);
  EXPECT_EQ(offerMsg["task_id"], room->value("task_id", ""));
  EXPECT_TRUE(offerMsg["created_at"].is_number_integer());
  json answerMsg = send(agent, "agent", "answer");
  json cand1 = send(app->accessToken, "app", "candidate");
  json cand2 = send(app->accessToken, "app", "candidate");
  EXPECT_TRUE(std::regex_match(offerMsg.value("signal_id", ""), std::regex("[0-9]+")));
  EXPECT_LT(std::stoll(offerMsg.value("signal_id", "")), std::stoll(cand2.value("signal_id", "")));

  // The agent sees only the app's messages, oldest first, after its cursor.
  auto all = receive(agent, "role=agent").Data()["items"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["type"], "offer");
  EXPECT_EQ(all[1]["signal_id"], cand1["signal_id"]);
  EXPECT_EQ(all[2]["signal_id"], cand2["signal_id"]);
  auto after = receive(agent, "after_signal_id=" + cand1.value("signal_id", "") + "&role=agent").Data()["items"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["signal_id"], cand2["signal_id"]);
  EXPECT_TRUE(receive(agent, "after_signal_id=" + cand2.value("signal_id", "") + "&role=agent").Data()["items"].empty());
  // And the app sees only the agent's.
  auto appView = receive(app->accessToken, "role=app").Data()["items"];
  ASSERT_EQ(appView.size(), 1u);
  EXPECT_EQ(appView[0]["signal_id"], answerMsg["signal_id"]);
  EXPECT_EQ(appView[0]["from"], "agent");
  EXPECT_EQ(server_->RoomMessages(roomID).size(), 4u);

  // Refusals: bad role, bad cursor, no token, unknown room.
  EXPECT_NE(receive(agent, "role=Agent").Code(), 0);
  EXPECT_NE(receive(agent, "role=agent&after_signal_id=x").Code(), 0);
  EXPECT_EQ(receive("", "role=agent").Code(), 4002);
  EXPECT_NE(api("GET", "/api/terminal/signaling/rooms/no-such-room/messages?role=agent", json::object(), agent).Code(),
            0);
  EXPECT_NE(api("POST", "/api/terminal/signaling/rooms/no-such-room/messages",
                {{"from", "agent"}, {"payload", ""}, {"type", "answer"}}, agent)
                .Code(),
            0);

  // Withdrawn: no longer listed, signaling still works; closed: signaling refused.
  ASSERT_TRUE(server_->WithdrawRoom(roomID));
  EXPECT_TRUE(
      api("GET", "/api/terminal/signaling/rooms?device_id=" + device, json::object(), agent).Data()["items"].empty());
  EXPECT_EQ(receive(agent, "role=agent").Code(), 0);
  ASSERT_TRUE(server_->WithdrawRoom(roomID, /*close=*/true));
  EXPECT_NE(receive(agent, "role=agent").Code(), 0);
}

TEST_F(DevServerTest, RoomIdentifiersAreDecodedFromThePathAndQuery) {
  std::string agent = login();
  registerDevice(agent);
  support::RoomOffer offer;
  offer.roomID = "room a/b";
  offer.deviceID = "a b&c";
  ASSERT_TRUE(server_->OfferRoom(offer));
  auto listed = api("GET", "/api/terminal/signaling/rooms?device_id=a+b%26c", json::object(), agent);
  ASSERT_EQ(listed.Data()["items"].size(), 1u);
  EXPECT_EQ(server_->Requests("list_rooms").back().query, "device_id=a+b%26c");
  auto sent = api("POST", "/api/terminal/signaling/rooms/room%20a%2Fb/messages",
                  {{"from", "agent"}, {"payload", "p"}, {"type", "answer"}}, agent);
  EXPECT_EQ(sent.Code(), 0) << sent.http.body;
  EXPECT_EQ(sent.Data()["room_id"], "room a/b");
}

TEST_F(DevServerTest, MalformedRequestsGetEnvelopeErrors) {
  std::string token = login();
  struct Case {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"not json", "POST", "/api/auth/login", "{bad"},
      {"json array", "POST", "/api/auth/login", "[1,2]"},
      {"wrong member type", "POST", "/api/auth/login", R"({"account":1,"client_type":"agent","password":""})"},
      {"invalid utf-8", "POST", "/api/devices/register", "{\"device_name\":\"\xff\"}"},
      {"unknown route", "GET", "/api/nothing/here", "{}"},
      {"wrong method", "DELETE", "/api/sessions", "{}"},
      {"too large", "POST", "/api/devices/register", std::string(2 << 20, 'x')},
      {"deeply nested", "POST", "/api/auth/login", std::string(200000, '[')},
      {"dev endpoint, not json", "POST", "/_dev/rooms", "{"},
  };
  for (const auto& c : cases) {
    auto res = server_->Call(c.method, c.path, c.body, token);
    ASSERT_TRUE(res.delivered) << c.name << ": " << res.error;
    json env = res.Json();
    ASSERT_TRUE(env.is_object()) << c.name << ": " << res.body;
    EXPECT_NE(env.value("code", 0), 0) << c.name;
    EXPECT_FALSE(env.value("message", "").empty()) << c.name;
  }
  // Still serving.
  EXPECT_TRUE(server_->Login());
  EXPECT_TRUE(server_->Requests("register").back().bodyTruncated);
}

TEST_F(DevServerTest, KeepsConnectionsAliveAcrossRequests) {
  // Two requests written back to back on one connection get two answers.
  std::string url = server_->BaseURL();
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string one = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 5\r\n\r\n{bad}";
  std::string two = "GET /api/sessions/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  std::string both = one + two;
  ASSERT_EQ(::send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  std::string got;
  char buf[4096];
  while (got.find("invalid access token") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("invalid json body"), std::string::npos) << got;
  EXPECT_NE(got.find("invalid access token"), std::string::npos) << got;
}

TEST_F(DevServerTest, ResetClearsState) {
  std::string token = login();
  std::string device = registerDevice(token);
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Reset()));
  ASSERT_TRUE(server_->Reset());
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(server_->Devices().empty());
  // Tokens are gone too, but the account still logs in and no fault is left.
  EXPECT_EQ(api("POST", "/api/devices/register", json::object(), token).Code(), 4002);
  std::string fresh = login();
  std::string again = registerDevice(fresh);
  EXPECT_EQ(api("POST", "/api/devices/" + again + "/heartbeat", json::object(), fresh).Code(), 0);
}

TEST(DevServerTLS, ServesHTTPSWithAThrowAwayCA) {
  support::TempDir dir("devserver-tls");
  ASSERT_FALSE(dir.Path().empty());
  std::string error;
  auto pki = support::MakeTestPKI(dir.Path(), &error);
  ASSERT_TRUE(pki) << error;

  support::DevServerOptions options;
  options.tlsCert = pki->serverCert;
  options.tlsKey = pki->serverKey;
  options.tlsCAFile = pki->caCert;
  auto server = DevServer::Start(options, &error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->BaseURL().rfind("https://127.0.0.1:", 0), 0u) << server->BaseURL();

  auto pair = server->Login();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->accessToken.empty());
  EXPECT_EQ(server->Requests("login").size(), 1u);

  // A client that does not trust the CA is refused; plain HTTP is not served.
  support::HTTPRequest untrusted;
  untrusted.method = "POST";
  untrusted.url = server->BaseURL() + "/api/auth/login";
  untrusted.body = "{}";
  untrusted.caFile = dir.File("missing-ca.pem");
  EXPECT_FALSE(support::SendHTTP(untrusted).delivered);
  support::HTTPRequest otherCA = untrusted;
  otherCA.caFile = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_FALSE(support::SendHTTP(otherCA).delivered);
  support::HTTPRequest plain = untrusted;
  plain.url = "http://" + server->BaseURL().substr(8) + "/api/auth/login";
  plain.caFile.clear();
  EXPECT_FALSE(support::SendHTTP(plain).delivered);
  // The server survived the failed handshakes.
  EXPECT_TRUE(server->Login());
}

// The development side hands out LAN tokens, recorded login bodies and app
// tokens without a password: only the holder of the run's secret reaches it,
// while the agent's own API stays as open to it as before.
class DevServerSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::DevServerOptions options;
    options.appPage = true;
    std::string error;
    server_ = DevServer::Start(options, &error);
    ASSERT_TRUE(server_) << error;
  }

  // A request exactly as given: no header the fixture would add.
  support::HTTPResponse raw(std::string method, const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::optional<std::string> body = std::nullopt) {
    support::HTTPRequest req;
    req.method = std::move(method);
    req.url = server_->BaseURL() + target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto res = support::SendHTTP(req);
    EXPECT_TRUE(res.delivered) << req.method << " " << target << ": " << res.error;
    return res;
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(DevServerSecretTest, DevEndpointsAndAppPageNeedTheSecret) {
  // Something worth stealing: a session with its LAN token, a recorded login with the password.
  auto agent = server_->Login();
  ASSERT_TRUE(agent);
  auto device = server_->Call("POST", "/api/devices/register", R"({"device_name":"box","device_fingerprint":"fp"})",
                              agent->accessToken);
  std::string deviceID = device.Json()["data"].value("device_id", "");
  ASSERT_FALSE(deviceID.empty()) << device.body;
  auto session = server_->Call("POST", "/api/sessions", json({{"device_id", deviceID}}).dump(), agent->accessToken);
  std::string lanToken = session.Json()["data"].value("lan_token", "");
  ASSERT_FALSE(lanToken.empty()) << session.body;

  const std::string secret = server_->DevSecret();
  ASSERT_GE(secret.size(), 16u);
  struct Target {
    const char* method;
    std::string path;
    bool inQuery;  // where a browser opening it can carry the secret
  } targets[] = {
      {"GET", "/_dev/sessions", false},
      {"GET", "/_dev/requests?operation=login", false},
      {"POST", "/_dev/app-token", false},
      {"POST", "/_dev/reset", false},
      {"POST", "/_dev/fail", false},
      {"GET", "/app", true},
  };
  struct Wrong {
    const char* name;
    std::optional<std::string> value;
  } wrongs[] = {
      {"none", std::nullopt},
      {"empty", ""},
      {"same length", std::string(secret.size(), 'x')},
      {"prefix", secret.substr(0, secret.size() - 1)},
      {"longer", secret + "x"},
  };
  for (const auto& t : targets) {
    for (const auto& w : wrongs) {
      std::string target = t.path;
      std::vector<std::pair<std::string, std::string>> headers;
      if (w.value && t.inQuery) target += "?secret=" + *w.value;
      if (w.value && !t.inQuery) headers.emplace_back("X-Dev-Secret", *w.value);
      std::optional<std::string> body;
      if (std::string_view(t.method) == "POST") body = R"({"operation":"login","mode":"reset","count":5})";
      auto res = raw(t.method, target, headers, body);
      SCOPED_TRACE(std::string(t.method) + " " + t.path + ", secret " + w.name);
      EXPECT_EQ(res.status, 403) << res.body;
      json env = res.Json();
      EXPECT_EQ(env.value("code", 0), 4030) << res.body;
      EXPECT_NE(env.value("message", "").find("secret"), std::string::npos) << res.body;
      EXPECT_EQ(res.body.find(lanToken), std::string::npos);
      EXPECT_EQ(res.body.find(server_->Password()), std::string::npos);
      EXPECT_EQ(res.body.find("access_token"), std::string::npos);
    }
  }
  // Nothing refused was carried out: no reset, no login fault queued.
  ASSERT_EQ(server_->Sessions().size(), 1u);
  EXPECT_TRUE(server_->Login());

  // With the secret, each answers.
  auto sessions = raw("GET", "/_dev/sessions", {{"X-Dev-Secret", secret}});
  EXPECT_EQ(sessions.status, 200);
  EXPECT_NE(sessions.body.find(lanToken), std::string::npos) << sessions.body;
  auto logins = raw("GET", "/_dev/requests?operation=login", {{"X-Dev-Secret", secret}});
  EXPECT_EQ(logins.status, 200);
  EXPECT_NE(logins.body.find(server_->Password()), std::string::npos) << logins.body;
  auto page = raw("GET", server_->AppPageURL("slot=2").substr(server_->BaseURL().size()));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.Header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_EQ(page.Header("Referrer-Policy").value_or(""), "no-referrer");
  EXPECT_EQ(raw("GET", "/app/?secret=" + secret).status, 200);

  // The agent's own routes answer without it, as they did before.
  auto login = raw("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                   json({{"account", server_->Account()}, {"password", server_->Password()}, {"client_type", "agent"}})
                       .dump());
  EXPECT_EQ(login.status, 200) << login.body;
  std::string token = login.Json()["data"].value("access_token", "");
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + token};
  EXPECT_EQ(raw("POST", "/api/devices/" + deviceID + "/heartbeat", {bearer}).status, 200);
  EXPECT_EQ(raw("GET", "/api/sessions/" + session.Json()["data"].value("session_id", ""), {bearer}).status, 200);
  EXPECT_EQ(raw("GET", "/api/terminal/signaling/rooms?device_id=" + deviceID, {bearer}).status, 200);
  EXPECT_EQ(raw("GET", "/api/nothing/here", {bearer}).status, 404);
}

TEST(DevServerSecret, ServerMakesOneWhenNoneIsGiven) {
  support::DevServerOptions options;
  options.serverMakesSecret = true;
  std::string error;
  auto one = DevServer::Start(options, &error);
  ASSERT_TRUE(one) << error;
  auto two = DevServer::Start(options, &error);
  ASSERT_TRUE(two) << error;
  EXPECT_GE(one->DevSecret().size(), 16u);
  EXPECT_NE(one->DevSecret(), two->DevSecret());

  support::HTTPRequest bare;
  bare.url = one->BaseURL() + "/_dev/sessions";
  EXPECT_EQ(support::SendHTTP(bare).status, 403);
  bare.headers.emplace_back("X-Dev-Secret", two->DevSecret());
  EXPECT_EQ(support::SendHTTP(bare).status, 403);
  // The fixture's calls carry the secret the server printed.
  EXPECT_TRUE(one->Reset());
}

TEST(DevServerSecret, AShortSecretEndsTheStart) {
  support::DevServerOptions options;
  options.devSecret = "fifteen-chars-x";
  std::string error;
  EXPECT_FALSE(DevServer::Start(options, &error));
  EXPECT_NE(error.find("shorter than 16"), std::string::npos) << error;
}

TEST(DevServerStart, ReportsAStartFailure) {
  support::DevServerOptions options;
  options.tlsCert = "/nonexistent/cert.pem";
  options.tlsKey = "/nonexistent/key.pem";
  std::string error;
  auto server = DevServer::Start(options, &error);
  EXPECT_FALSE(server);
  EXPECT_NE(error.find("did not start"), std::string::npos) << error;
}

}  // namespace
