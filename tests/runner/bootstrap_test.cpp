#include "internal/runner/bootstrap.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/runner/fake_agent_client.hpp"
#include "tests/runner/log_capture.hpp"
#include "tests/support/devserver.hpp"

namespace runner {
namespace {

using support::DevServer;
using support::Fault;
using support::RecordedRequest;
using testfake::FakeAgentClient;
using testfake::Pair;
using testfake::SessionWith;

std::vector<std::string> operations(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.operation);
  return out;
}

class BootstrapTest : public ::testing::Test {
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

  Config config() const {
    Config cfg;
    cfg.ServerURL = server_->BaseURL() + "/";
    cfg.Account = server_->Account();
    cfg.Password = server_->Password();
    cfg.DeviceName = "MacBook-Pro";
    cfg.DeviceOSType = "windows";
    cfg.DeviceFingerprint = "fp_xxx";
    cfg.AgentVersion = "0.1.0";
    cfg.LanAddress = "192.168.1.12";
    cfg.AgentCertFingerprint = "sha256:abcd";
    cfg.AppDeviceID = "ios_install_001";
    cfg.AdvanceSessionStatus = true;
    cfg.DisableSessionTimeline = false;
    return cfg;
  }

  static DevServer* server_;
};

DevServer* BootstrapTest::server_ = nullptr;

TEST_F(BootstrapTest, FullRun) {
  testlog::LogCapture logs;
  auto res = RunSessionBootstrap(config());
  ASSERT_TRUE(res.ok()) << res.error().Message();

  auto reqs = server().Requests();
  EXPECT_EQ(operations(reqs),
            (std::vector<std::string>{"login", "register", "heartbeat", "create_session", "get_session",
                                      "update_session_status", "update_session_status", "get_session_timeline"}));
  ASSERT_EQ(reqs.size(), 8u);
  auto login = reqs[0].BodyJSON();
  EXPECT_EQ(login["client_type"], "agent");
  EXPECT_EQ(login["account"], server().Account());
  auto reg = reqs[1].BodyJSON();
  EXPECT_EQ(reg["lan_addresses"], nlohmann::json::array({"192.168.1.12"}));
  EXPECT_EQ(reg["device_os_type"], "windows");
  EXPECT_EQ(reqs[5].BodyJSON()["status"], "confirming");
  EXPECT_EQ(reqs[6].BodyJSON()["status"], "ready");
  EXPECT_EQ(reqs[3].BodyJSON()["app_device_id"], "ios_install_001");

  const std::string bearer = reqs[1].Header("Authorization").value_or("");
  EXPECT_EQ(bearer, "Bearer " + res->AccessToken);
  auto devices = server().Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(res->DeviceID, devices[0]["device_id"]);
  EXPECT_EQ(reqs[2].path, "/api/devices/" + res->DeviceID + "/heartbeat");
  EXPECT_FALSE(res->CreatedSession.SessionID.empty());
  EXPECT_EQ(res->SessionDetail.SessionID, res->CreatedSession.SessionID);
  EXPECT_EQ(res->CreatedSession.Status, "pending");
  EXPECT_EQ(res->SessionDetail.Status, "ready");
  EXPECT_GT(res->TimelineItemCount, 0);
  EXPECT_EQ(res->TimelineItemCount, static_cast<int64_t>(res->Timeline.Items.size()));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(BootstrapTest, FiveRequestsWithoutStatusAdvanceAndTimeline) {
  Config cfg = config();
  cfg.AdvanceSessionStatus = false;
  cfg.DisableSessionTimeline = true;
  auto res = RunSessionBootstrap(cfg);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(operations(server().Requests()),
            (std::vector<std::string>{"login", "register", "heartbeat", "create_session", "get_session"}));
  EXPECT_EQ(res->SessionDetail.Status, "pending");  // the read's answer
  EXPECT_EQ(res->TimelineItemCount, 0);
  EXPECT_TRUE(res->Timeline.Items.empty());
}

TEST_F(BootstrapTest, ClosedSessionIsRecreatedOnce) {
  ASSERT_TRUE(server().ScriptSessionStatuses({"closed"}));
  testlog::LogCapture logs;
  auto res = RunSessionBootstrap(config());
  ASSERT_TRUE(res.ok()) << res.error().Message();

  auto creates = server().Requests("create_session");
  ASSERT_EQ(creates.size(), 2u);
  auto gets = server().Requests("get_session");
  ASSERT_EQ(gets.size(), 2u);
  auto sessions = server().Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const std::string first = gets[0].path.substr(gets[0].path.rfind('/') + 1);
  const std::string second = gets[1].path.substr(gets[1].path.rfind('/') + 1);
  EXPECT_NE(first, second);
  EXPECT_EQ(res->CreatedSession.SessionID, second);
  EXPECT_EQ(res->SessionDetail.Status, "ready");
  for (const auto& u : server().Requests("update_session_status")) {
    EXPECT_EQ(u.path, "/api/sessions/" + second + "/status");
  }
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"agent recovery action=closed_session_recreate old_session_id=" + first,
                                      "agent recovery action=closed_session_recreate result=success session_id=" +
                                          second}));
}

TEST_F(BootstrapTest, SessionStillClosedAfterRecoveryFailsTheRun) {
  ASSERT_TRUE(server().ScriptSessionStatuses({"closed", "closed"}));
  testlog::LogCapture logs;
  auto res = RunSessionBootstrap(config());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "recovered session still closed");
  EXPECT_EQ(res->AccessToken, "");
  EXPECT_EQ(res->CreatedSession.SessionID, "");
  EXPECT_EQ(server().Requests("create_session").size(), 2u);
  EXPECT_TRUE(server().Requests("update_session_status").empty());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("agent recovery action=closed_session_recreate old_session_id=", 0), 0u);
}

TEST_F(BootstrapTest, OnlyTheExactClosedStatusCounts) {
  ASSERT_TRUE(server().ScriptSessionStatuses({"Closed"}));
  auto res = RunSessionBootstrap(config());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(server().Requests("create_session").size(), 1u);
}

TEST_F(BootstrapTest, RejectedTokenIsRefreshedAndTheNewOneKept) {
  // The server forgets the token the read carries and answers it with 4002.
  ASSERT_TRUE(server().Fail("get_session", Fault::Invalidate()));
  testlog::LogCapture logs;
  auto res = RunSessionBootstrap(config());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"agent recovery action=refresh_token step=get_session"});

  auto reqs = server().Requests();
  EXPECT_EQ(operations(reqs),
            (std::vector<std::string>{"login", "register", "heartbeat", "create_session", "get_session", "refresh",
                                      "get_session", "update_session_status", "update_session_status",
                                      "get_session_timeline"}));
  const std::string oldToken = reqs[1].Header("Authorization").value_or("");
  const std::string newToken = reqs[6].Header("Authorization").value_or("");
  EXPECT_NE(oldToken, newToken);
  EXPECT_EQ(newToken, "Bearer " + res->AccessToken);
  for (size_t i = 6; i < reqs.size(); i++) EXPECT_EQ(reqs[i].Header("Authorization").value_or(""), newToken) << i;
  EXPECT_FALSE(reqs[5].Header("Authorization").has_value());
}

TEST_F(BootstrapTest, RefreshFollowsTheTextRuleToo) {
  ASSERT_TRUE(server().Fail("create_session", Fault::Envelope(4010, "Token check: INVALID ACCESS TOKEN", 401)));
  ASSERT_TRUE(server().Fail("get_session_timeline", Fault::Body(401, "invalid access token")));
  testlog::LogCapture logs;
  auto res = RunSessionBootstrap(config());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"agent recovery action=refresh_token step=create_session",
                                                    "agent recovery action=refresh_token step=get_session_timeline"}));
  EXPECT_EQ(server().Requests("refresh").size(), 2u);
}

TEST_F(BootstrapTest, SameWordsInAnotherOrderAreNotATokenRejection) {
  ASSERT_TRUE(server().Fail("update_session_status", Fault::Envelope(4010, "access token invalid", 401)));
  testlog::LogCapture logs;
  auto res = RunSessionBootstrap(config());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "update session status confirming: update session status failed: api error code=4010 message=access "
            "token invalid");
  EXPECT_TRUE(server().Requests("refresh").empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(BootstrapTest, FailingRefreshEndsTheRun) {
  ASSERT_TRUE(server().Fail("get_session", Fault::Envelope(4002, "invalid access token", 401)));
  ASSERT_TRUE(server().Fail("refresh", Fault::Envelope(4003, "invalid refresh token", 401)));
  auto res = RunSessionBootstrap(config());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "get session: refresh token: refresh failed: api error code=4003 message=invalid refresh token");
  EXPECT_EQ(res->AccessToken, "");
  EXPECT_EQ(server().Requests("get_session").size(), 1u);
}

TEST_F(BootstrapTest, SecondRejectionAfterRefreshIsReturned) {
  ASSERT_TRUE(server().Fail("get_session", Fault::Envelope(4002, "invalid access token", 401).Times(2)));
  auto res = RunSessionBootstrap(config());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "get session: get session failed: api error code=4002 message=invalid access token");
  EXPECT_EQ(server().Requests("refresh").size(), 1u);
  EXPECT_EQ(server().Requests("get_session").size(), 2u);
}

TEST_F(BootstrapTest, EachStepNamesItsFailure) {
  struct Case {
    std::string operation;
    int skip;                           // calls of the operation that pass first
    std::vector<std::string> statuses;  // scripted read answers
    std::string prefix;
    std::string wrap;
  };
  const std::vector<Case> cases = {
      {"login", 0, {}, "login", "login failed"},
      {"register", 0, {}, "register", "register failed"},
      {"heartbeat", 0, {}, "heartbeat", "heartbeat failed"},
      {"create_session", 0, {}, "create session", "create session failed"},
      {"get_session", 0, {}, "get session", "get session failed"},
      {"create_session", 1, {"closed"}, "recover create session", "create session failed"},
      {"get_session", 1, {"closed"}, "recover get session", "get session failed"},
      {"update_session_status", 0, {}, "update session status confirming", "update session status failed"},
      {"update_session_status", 1, {}, "update session status ready", "update session status failed"},
      {"get_session_timeline", 0, {}, "get session timeline", "get session timeline failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    ASSERT_TRUE(server().Reset());
    if (!k.statuses.empty()) {
      ASSERT_TRUE(server().ScriptSessionStatuses(k.statuses));
    }
    ASSERT_TRUE(server().Fail(k.operation, Fault::Envelope(5003, "boom").After(k.skip)));
    auto res = RunSessionBootstrap(config());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), k.prefix + ": " + k.wrap + ": api error code=5003 message=boom");
    ASSERT_NE(res.error().As<client::APIError>(), nullptr);
    EXPECT_EQ(res->DeviceID, "");
    EXPECT_EQ(res->AccessToken, "");
  }
}

TEST_F(BootstrapTest, EarlyStepsDoNotRefresh) {
  for (const std::string op : {"register", "heartbeat"}) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(server().Reset());
    ASSERT_TRUE(server().Fail(op, Fault::Envelope(4002, "invalid access token", 401)));
    auto res = RunSessionBootstrap(config());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message().rfind(op + ": ", 0), 0u) << res.error().Message();
    EXPECT_TRUE(server().Requests("refresh").empty());
  }
}

TEST_F(BootstrapTest, TransportFailureIsTheCause) {
  Config cfg = config();
  cfg.ServerURL = "http://127.0.0.1:1";
  auto res = RunSessionBootstrap(cfg);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message().rfind("login: Post \"http://127.0.0.1:1/api/auth/login\": ", 0), 0u)
      << res.error().Message();
}

// With a scripted client: the order of calls and log lines, and which
// identifiers later calls carry.
TEST(BootstrapFake, RecoveryLineComesAfterTheStatusAdvance) {
  FakeAgentClient c;
  testlog::LogCapture logs([&c](std::string_view line) { c.trace.push_back("LOG " + std::string(line)); });
  c.login.push_back(Pair("u", "a1", "r1"));
  client::Device dev;
  dev.DeviceID = "dev-9";
  c.registerDevice.push_back(dev);
  c.createSession.push_back(SessionWith("s1", "pending"));
  c.createSession.push_back(SessionWith("s2", "pending"));
  c.getSession.push_back(SessionWith("s1", "closed"));
  c.getSession.push_back(SessionWith("other-id", "confirming"));  // not "closed": the run goes on
  c.updateSession.push_back(SessionWith("s2", "closed"));           // updates are never checked for closed
  c.updateSession.push_back(SessionWith("s2", "ready-ish"));

  Config cfg;
  cfg.Account = "acc";
  cfg.Password = "pw";
  cfg.AppDeviceID = "app";
  cfg.DeviceName = "dn";
  cfg.LanAddress = "";
  cfg.AdvanceSessionStatus = true;
  auto res = runSessionBootstrapWithClient(cfg, c);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(c.trace, (std::vector<std::string>{
                         "login acc pw agent",
                         "register a1 dn []",  // one empty LAN address
                         "heartbeat a1 dev-9",
                         "create a1 dev-9 app",
                         "get a1 s1",
                         "LOG agent recovery action=closed_session_recreate old_session_id=s1",
                         "create a1 dev-9 app",
                         "get a1 s2",
                         "update a1 s2 confirming",
                         "update a1 s2 ready",
                         "LOG agent recovery action=closed_session_recreate result=success session_id=s2",
                         "timeline a1 s2",
                     }));
  EXPECT_EQ(res->SessionDetail.Status, "ready-ish");
  EXPECT_EQ(res->CreatedSession.SessionID, "s2");
  EXPECT_EQ(res->DeviceID, "dev-9");
}

TEST(BootstrapFake, EmptyDeviceIDFromTheServerIsUsed) {
  FakeAgentClient c;
  c.login.push_back(Pair("u", "a1", "r1"));
  c.createSession.push_back(SessionWith("s1", ""));
  c.getSession.push_back(SessionWith("s1", "ready"));
  Config cfg;
  cfg.DisableSessionTimeline = true;
  auto res = runSessionBootstrapWithClient(cfg, c);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->DeviceID, "");
  EXPECT_EQ(c.trace[2], "heartbeat a1 ");
  EXPECT_EQ(c.trace.size(), 5u);
}

}  // namespace
}  // namespace runner
