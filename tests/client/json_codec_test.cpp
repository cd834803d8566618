#include "internal/client/json_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client::codec {
namespace {

template <class T>
base::Error decodeBody(const std::string& body, Envelope<T>& env) {
  base::Result<Json> root = parseBody(body);
  if (!root.ok()) return root.error();
  return decodeEnvelope(*root, env);
}

TEST(JsonCodec, EnvelopeIsReadLeniently) {
  struct Case {
    std::string body;
    bool ok;
    int64_t code;
    std::string message;
    std::string accessToken;
  };
  const std::vector<Case> cases = {
      {R"({"code":0,"message":"ok","data":{"access_token":"a"}})", true, 0, "ok", "a"},
      {R"({"data":{"access_token":"a"}})", true, 0, "", "a"},  // missing code is success
      {R"({"code":4002,"message":"invalid access token"})", true, 4002, "invalid access token", ""},
      {R"({"code":-7})", true, -7, "", ""},
      {R"({"code":null,"message":null,"data":null})", true, 0, "", ""},
      {R"({"code":0,"data":{"access_token":null,"unknown":[1,{"x":2}]},"extra":true})", true, 0, "", ""},
      {R"({"CODE":5,"Message":"m","DATA":{"Access_Token":"b"}})", true, 5, "m", "b"},  // names ignore case
      {R"({"code":1,"Code":2})", true, 2, "", ""},                                      // last match wins
      {"null", true, 0, "", ""},
      {" {\"code\":3} \n", true, 3, "", ""},
      {R"({"code":"0"})", false, 0, "", ""},                   // code as text
      {R"({"code":1.5})", false, 0, "", ""},
      {R"({"code":1e3})", false, 0, "", ""},
      {R"({"code":9223372036854775808})", false, 0, "", ""},  // beyond int64
      {R"({"code":true})", false, 0, "", ""},
      {R"({"message":5})", false, 0, "", ""},
      {R"({"data":"text"})", false, 0, "", ""},
      {R"({"data":[]})", false, 0, "", ""},
      {R"({"data":{"expires_in":"60"}})", false, 0, "", ""},
      {"[]", false, 0, "", ""},
      {"\"text\"", false, 0, "", ""},
      {"", false, 0, "", ""},
      {"{", false, 0, "", ""},
      {R"({"code":0} trailing)", false, 0, "", ""},
      {"<html>bad gateway</html>", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Envelope<TokenPair> env;
    base::Error err = decodeBody(c.body, env);
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) {
      EXPECT_EQ(env.Code, c.code);
      EXPECT_EQ(env.Message, c.message);
      EXPECT_EQ(env.Data.AccessToken, c.accessToken);
    }
  }
}

TEST(JsonCodec, TypeErrorsNameTheField) {
  Envelope<TokenPair> env;
  base::Error err = decodeBody(R"({"code":"0"})", env);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field code of type int64");

  Envelope<TerminalSignalingRooms> rooms;
  err = decodeBody(R"({"data":{"items":[{"slot":1.5}]}})", rooms);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number 1.5 into field data.items.slot of type int64");

  err = decodeBody("[1]", rooms);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal array into value of type envelope");
}

TEST(JsonCodec, ParserErrorIsThePlainText) {
  Envelope<TokenPair> env;
  base::Error err = decodeBody("", env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("[json.exception"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("unexpected end of input"), std::string::npos) << err.Message();
}

TEST(JsonCodec, BooleanMapData) {
  Envelope<TerminalLifecycleData> env;
  EXPECT_FALSE(decodeBody(R"({"code":0,"data":{"recorded":true,"x":null}})", env));
  EXPECT_EQ(env.Data.at("recorded"), true);
  EXPECT_EQ(env.Data.at("x"), false);
  EXPECT_FALSE(decodeBody(R"({"code":0,"data":null})", env));

  base::Error err = decodeBody(R"({"code":0,"data":{"recorded":true,"id":"e-1"}})", env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field data.id of type bool");
  EXPECT_TRUE(decodeBody(R"({"code":0,"data":[true]})", env));
}

TEST(JsonCodec, NestedRecordsAndLists) {
  Envelope<TerminalSignalingRooms> env;
  const std::string body = R"({"code":0,"data":{"items":[
      {"room_id":"r1","task_id":"t1","device_id":"d","slot":3,"app_device_id":"app","expires_in":60,
       "expires_at":1700000000,"output_rate_limit_bytes_per_sec":4096,
       "ice_servers":[{"urls":["stun:stun.example.invalid:3478"]},
                      {"urls":["turn:t.example.invalid"],"username":"u","credential":"c"},
                      {"urls":null}]},
      {"room_id":"r2","ice_servers":null}]}})";
  ASSERT_FALSE(decodeBody(body, env));
  ASSERT_EQ(env.Data.Items.size(), 2u);
  const TerminalSignalingRoom& r = env.Data.Items[0];
  EXPECT_EQ(r.RoomID, "r1");
  EXPECT_EQ(r.TaskID, "t1");
  EXPECT_EQ(r.Slot, 3);
  EXPECT_EQ(r.AppDeviceID, "app");
  EXPECT_EQ(r.ExpiresIn, 60);
  EXPECT_EQ(r.ExpiresAt, 1700000000);
  EXPECT_EQ(r.OutputRateLimitBytesPerSecond, 4096);
  ASSERT_EQ(r.ICEServers.size(), 3u);
  EXPECT_EQ(r.ICEServers[0].URLs, std::vector<std::string>{"stun:stun.example.invalid:3478"});
  EXPECT_EQ(r.ICEServers[1].Username, "u");
  EXPECT_EQ(r.ICEServers[1].Credential, "c");
  EXPECT_TRUE(r.ICEServers[2].URLs.empty());
  EXPECT_TRUE(env.Data.Items[1].ICEServers.empty());

  Envelope<Device> dev;
  ASSERT_FALSE(decodeBody(R"({"data":{"lan_addresses":[null,"10.0.0.1"]}})", dev));
  EXPECT_EQ(dev.Data.LanAddresses, (std::vector<std::string>{"", "10.0.0.1"}));
  EXPECT_TRUE(decodeBody(R"({"data":{"lan_addresses":"10.0.0.1"}})", dev));
  EXPECT_TRUE(decodeBody(R"({"data":{"lan_addresses":[1]}})", dev));

  Envelope<Session> s;
  EXPECT_TRUE(decodeBody(R"({"data":{"lan_token_valid":"true"}})", s));
  EXPECT_TRUE(decodeBody(R"({"data":{"lan_token_valid":1}})", s));
  ASSERT_FALSE(decodeBody(R"({"data":{"lan_token_valid":true,"status":"ready"}})", s));
  EXPECT_TRUE(s.Data.LanTokenValid);
  EXPECT_EQ(s.Data.Status, "ready");
}

TEST(JsonCodec, InvalidUTF8InsideAStringBecomesReplacementCharacter) {
  Envelope<Session> env;
  ASSERT_FALSE(decodeBody("{\"data\":{\"status\":\"re\xffy\"}}", env));
  EXPECT_EQ(env.Data.Status, "re\xEF\xBF\xBDy");
  EXPECT_TRUE(decodeBody("{\"data\":\xff}", env));
}

TEST(JsonCodec, RequestBodiesKeepTheirMemberOrder) {
  auto text = [](const Json& j) { return *dump(j); };
  EXPECT_EQ(text(loginBody("me@example.invalid", "agent", "pw")),
            R"({"account":"me@example.invalid","client_type":"agent","password":"pw"})");
  EXPECT_EQ(text(refreshBody("r")), R"({"refresh_token":"r"})");
  EXPECT_EQ(text(encode(RegisterDeviceRequest{"n", "windows", "fp", "0.1.0", {"192.168.1.12"}, "sha256:abcd"})),
            R"({"device_name":"n","device_os_type":"windows","device_fingerprint":"fp","agent_version":"0.1.0",)"
            R"("lan_addresses":["192.168.1.12"],"agent_cert_fingerprint":"sha256:abcd"})");
  EXPECT_EQ(text(encode(RegisterDeviceRequest{})),
            R"({"device_name":"","device_os_type":"","device_fingerprint":"","agent_version":"",)"
            R"("lan_addresses":[],"agent_cert_fingerprint":""})");
  EXPECT_EQ(text(encode(CreateSessionRequest{"d", "a"})), R"({"device_id":"d","app_device_id":"a"})");
  EXPECT_EQ(text(encode(UpdateSessionStatusRequest{"ready"})), R"({"status":"ready"})");
  EXPECT_EQ(text(encode(TerminalVerifyRequest{"t", "a"})), R"({"lan_token":"t","app_device_id":"a"})");
  EXPECT_EQ(text(encode(TerminalLifecycleEventRequest{"attach", "agent", "m"})),
            R"({"event":"attach","actor":"agent","message":"m"})");
  EXPECT_EQ(text(encode(TerminalLifecycleEventRequest{"attach", "agent", ""})), R"({"event":"attach","actor":"agent"})");
  EXPECT_EQ(text(encode(ICEServer{{"stun:s"}, "", ""})), R"({"urls":["stun:s"]})");
  EXPECT_EQ(text(encode(ICEServer{{"turn:t"}, "u", "c"})), R"({"urls":["turn:t"],"username":"u","credential":"c"})");
  // Text that is not UTF-8 is still written, never an error.
  EXPECT_EQ(text(refreshBody("a\xff")), "{\"refresh_token\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace client::codec
