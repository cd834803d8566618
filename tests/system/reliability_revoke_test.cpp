// The agent binary with its LAN route and its room polling against the
// development control server: a LAN connection whose session is closed at
// the control server is closed by the agent once it asks again, here after
// its re-bootstrap (the period is minutes).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/system/local_agent_fixture.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

namespace systemtest {
namespace {

using namespace std::chrono_literals;

class ReliabilityRevokeTest : public LocalAgentTest {
 protected:
  void SetUp() override {
    // The room poll loop is what re-bootstraps when the tokens go.
    extraEnv_ = {{"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "1"}, {"AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "200ms"}};
    LocalAgentTest::SetUp();
  }

  // The session the agent's bootstrap created, with its LAN token.
  std::optional<nlohmann::json> AgentSession() {
    for (const auto& s : server_->Sessions()) {
      if (s.value("status", "") != "closed" && !s.value("lan_token", "").empty()) return s;
    }
    return std::nullopt;
  }
};

TEST_F(ReliabilityRevokeTest, LanConnectionOfAClosedSessionIsClosedAfterTheAgentLogsInAgain) {
  auto session = AgentSession();
  ASSERT_TRUE(session) << server_->Sessions().dump();
  const std::string sid = (*session)["session_id"];
  const std::string lanURL = "ws://127.0.0.1:" + std::to_string(port_) + "/terminal/connect?session_id=" + sid +
                             "&lan_token=" + std::string((*session)["lan_token"]) +
                             "&app_device_id=" + std::string((*session)["app_device_id"]);
  auto ws = wstest::WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("lan", lanURL), 0);
  ASSERT_EQ(ws->Open("local", URL(4)), 0);
  ws->Input("lan", "echo lan-$((6*7))\r");
  ASSERT_TRUE(ws->WaitOutput("lan", "lan-42")) << ws->Output();

  // Closed at the control server, as the app's user would.
  auto app = server_->Login("app");
  ASSERT_TRUE(app);
  auto closedAt = server_->Call("POST", "/api/sessions/" + sid + "/status", R"({"status":"closed"})", app->accessToken);
  ASSERT_EQ(closedAt.status, 200) << closedAt.body;

  // Every token goes: the poll loop logs in again and has the server ask.
  ASSERT_TRUE(server_->InvalidateTokens(true));
  ASSERT_TRUE(agent_->WaitForLine("terminal signaling rebootstrap completed", 60s, support::Stream::Stderr))
      << agent_->Output();
  auto closed = ws->Wait("closed", "lan");
  ASSERT_TRUE(closed) << ws->Output() << agent_->Output();
  EXPECT_EQ((*closed)["code"], 1008);
  EXPECT_EQ((*closed)["reason"], "access revoked");
  EXPECT_TRUE(agent_->WaitForLine("terminal access revoked session_id=" + sid, 20s, support::Stream::Stderr));

  // The loopback route has no session to lose.
  ws->Ping("local", "still");
  EXPECT_TRUE(ws->Wait("pong", "local")) << ws->Output();
  ws->Close("local");
  EXPECT_TRUE(ws->Wait("closed", "local"));
  // The LAN token never reaches the log.
  EXPECT_EQ(agent_->Output().find(std::string((*session)["lan_token"])), std::string::npos);
}

}  // namespace
}  // namespace systemtest
