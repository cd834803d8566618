// The signaling room client against the development control server over real HTTP.
#include "internal/signaling/client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/devserver.hpp"

namespace {

using nlohmann::json;

class SignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = support::DevServer::Start();
    ASSERT_NE(server_, nullptr);
    auto tokens = server_->Login("agent");
    ASSERT_TRUE(tokens);
    agentToken_ = tokens->accessToken;
    json reg = {{"device_name", "d"},           {"device_os_type", "linux"}, {"device_fingerprint", "fp"},
                {"agent_version", "1"},         {"lan_addresses", json::array()},
                {"agent_cert_fingerprint", ""}};
    auto r = server_->Call("POST", "/api/devices/register", reg.dump(), agentToken_);
    ASSERT_EQ(json::parse(r.body)["code"], 0) << r.body;
    auto app = server_->AppToken();
    ASSERT_TRUE(app);
    appToken_ = app->accessToken;
    client_ = signaling::NewRESTClient(server_->BaseURL() + "/", nullptr);
  }

  std::string offerRoom(const std::string& roomID = "") {
    support::RoomOffer offer;
    offer.slot = 1;
    offer.roomID = roomID;
    auto room = server_->OfferRoom(offer);
    EXPECT_TRUE(room);
    return room ? (*room)["room_id"].get<std::string>() : std::string();
  }

  // The app's side of the room: posts through the same signaling API.
  void appSend(const std::string& roomID, const std::string& type, const std::string& payload) {
    json body = {{"from", "app"}, {"type", type}, {"payload", payload}};
    auto r = server_->Call("POST", "/api/terminal/signaling/rooms/" + roomID + "/messages", body.dump(), appToken_);
    ASSERT_EQ(json::parse(r.body)["code"], 0) << r.body;
  }

  std::shared_ptr<signaling::Room> join(const std::string& roomID) {
    auto room = client_->JoinRoom(base::Context::Background(), agentToken_, roomID, "agent");
    EXPECT_TRUE(room.ok()) << room.error().Message();
    return room.ok() ? *room : nullptr;
  }

  std::unique_ptr<support::DevServer> server_;
  std::string agentToken_;
  std::string appToken_;
  std::shared_ptr<signaling::RESTClient> client_;
};

TEST_F(SignalingClientTest, JoinChecksArgumentsInOrderWithoutARequest) {
  struct Case {
    std::string room, token, role, want;
  } cases[] = {
      {"", "", "agent", "room id is required"},
      {"r", "", "agent", "access token is required"},
      {"r", "t", "Agent", "invalid signaling role"},
      {"r", "t", "", "invalid signaling role"},
  };
  server_->ClearRequests();
  for (const auto& c : cases) {
    auto room = client_->JoinRoom(base::Context::Background(), c.token, c.room, c.role);
    ASSERT_FALSE(room.ok());
    EXPECT_EQ(room.error().Message(), c.want);
  }
  EXPECT_TRUE(client_->JoinRoom(base::Context::Background(), "t", "r", "app").ok());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(SignalingClientTest, ReceiveFollowsTheCursorOneMessageAtATime) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  ASSERT_TRUE(room);

  auto none = room->Receive(base::Context::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(signaling::ErrNoMessage));

  appSend(roomID, "candidate", "c1");
  appSend(roomID, "offer", "o1");
  appSend(roomID, "candidate", "c2");
  server_->ClearRequests();

  std::vector<std::string> got, ids;
  for (int i = 0; i < 3; i++) {
    auto m = room->Receive(base::Context::Background());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    got.push_back(m->Type + ":" + m->Payload);
    ids.push_back(m->SignalID);
    EXPECT_EQ(m->From, "app");
    EXPECT_EQ(m->RoomID, roomID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"candidate:c1", "offer:o1", "candidate:c2"}));
  EXPECT_TRUE(room->Receive(base::Context::Background()).error().Is(signaling::ErrNoMessage));

  // Each answer listed everything after the cursor, yet only the first item moved it.
  auto reqs = server_->Requests("signal_receive");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].query, "role=agent");
  for (size_t i = 1; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].query, "after_signal_id=" + ids[i - 1] + "&role=agent");
  }
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.Header("authorization").value_or(""), "Bearer " + agentToken_);
    EXPECT_NE(r.query.find("role=agent"), std::string::npos);
  }
}

TEST_F(SignalingClientTest, FirstReceiveSendsOnlyTheRole) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  server_->ClearRequests();
  (void)room->Receive(base::Context::Background());
  auto reqs = server_->Requests("signal_receive");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "role=agent");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(SignalingClientTest, SendPostsOnlyTheThreeMembersAndTheAppSeesIt) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  signaling::Message m;
  m.From = "agent";
  m.Type = "answer";
  m.Payload = R"({"type":"answer","sdp":"v=0"})";
  m.To = "app";
  m.SignalID = "999";
  m.RoomID = "other";
  server_->ClearRequests();
  ASSERT_FALSE(room->Send(base::Context::Background(), m));

  auto reqs = server_->Requests("signal_send");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"from":"agent","payload":"{\"type\":\"answer\",\"sdp\":\"v=0\"}","type":"answer"})");

  auto r = server_->Call("GET", "/api/terminal/signaling/rooms/" + roomID + "/messages?role=app", std::nullopt,
                         appToken_);
  auto items = json::parse(r.body)["data"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["payload"], m.Payload);
}

TEST_F(SignalingClientTest, RoomIdIsOnePercentEncodedPathSegment) {
  std::string roomID = offerRoom("room/with space");
  auto room = join(roomID);
  server_->ClearRequests();
  appSend("room%2Fwith%20space", "offer", "x");
  auto m = room->Receive(base::Context::Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Payload, "x");
  auto reqs = server_->Requests("signal_receive");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/terminal/signaling/rooms/room%2Fwith%20space/messages");
}

TEST_F(SignalingClientTest, ServerErrorsKeepTheCursor) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  appSend(roomID, "offer", "o");

  ASSERT_TRUE(server_->Fail("signal_receive", support::Fault::Envelope(4001, "nope", 401)));
  auto r1 = room->Receive(base::Context::Background());
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().Message(), "api error code=4001 message=nope");
  ASSERT_NE(r1.error().As<signaling::APIError>(), nullptr);
  EXPECT_EQ(r1.error().As<signaling::APIError>()->Code, 4001);

  ASSERT_TRUE(server_->Fail("signal_send", support::Fault::Envelope(4001, "nope", 401)));
  signaling::Message m;
  m.From = "agent";
  m.Type = "answer";
  EXPECT_EQ(room->Send(base::Context::Background(), m).Message(), "api error code=4001 message=nope");

  ASSERT_TRUE(server_->Fail("signal_receive", support::Fault::Body(502, "Bad Gateway")));
  auto r2 = room->Receive(base::Context::Background());
  ASSERT_FALSE(r2.ok());
  const std::string text = r2.error().Message();
  EXPECT_EQ(text.rfind("decode response: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - std::string(" body=Bad Gateway").size()), " body=Bad Gateway");

  // None of the failures moved the cursor: the offer is still there.
  auto r3 = room->Receive(base::Context::Background());
  ASSERT_TRUE(r3.ok()) << r3.error().Message();
  EXPECT_EQ(r3->Payload, "o");
}

TEST_F(SignalingClientTest, MissingDataMeansNoMessage) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  ASSERT_TRUE(server_->Fail("signal_receive", support::Fault::Envelope(0, "ok", 200)));
  auto r = room->Receive(base::Context::Background());
  EXPECT_TRUE(r.error().Is(signaling::ErrNoMessage)) << r.error().Message();
}

TEST_F(SignalingClientTest, ClosedRoomSendsNothing) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  ASSERT_FALSE(room->Close());
  server_->ClearRequests();
  EXPECT_EQ(room->Receive(base::Context::Background()).error().Message(), "signaling room is closed");
  EXPECT_EQ(room->Send(base::Context::Background(), signaling::Message{}).Message(), "signaling room is closed");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(SignalingClientTest, ContextEndAbortsAReceive) {
  std::string roomID = offerRoom();
  auto room = join(roomID);
  ASSERT_TRUE(server_->Fail("signal_receive", support::Fault::Delay(std::chrono::milliseconds(5000))));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto r = room->Receive(ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
}

}  // namespace
