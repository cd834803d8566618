// The agent binary as a process against the development control server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/agent/env_guard.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"

#ifndef AGENT_BINARY
#error "AGENT_BINARY must name the agent executable"
#endif

namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::Process;
using support::ProcessOptions;
using support::Stream;

const std::string kTime = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = DevServer::Start({}, &error);
    ASSERT_TRUE(server_) << error;
  }

  // The agent with every bootstrap variable unset except the server's and `env`.
  std::unique_ptr<Process> start(const std::map<std::string, std::string>& env) {
    ProcessOptions p;
    p.argv = {AGENT_BINARY};
    p.unsetEnv = testenv::kBootstrapVariables;
    p.setEnv = {{"SERVER_URL", server_->BaseURL()},
                {"AGENT_ACCOUNT", server_->Account()},
                {"AGENT_PASSWORD", server_->Password()}};
    for (const auto& [k, v] : env) p.setEnv[k] = v;
    std::string error;
    auto proc = Process::Start(p, &error);
    EXPECT_TRUE(proc) << error;
    return proc;
  }

  // Runs the agent to its end; returns its stderr lines.
  std::vector<std::string> runToEnd(const std::map<std::string, std::string>& env) {
    auto proc = start(env);
    if (!proc) return {};
    auto status = proc->Wait(120s);
    EXPECT_TRUE(status.has_value());
    if (status) {
      EXPECT_TRUE(status->Success()) << status->Text() << "\n" << proc->Output();
    }
    EXPECT_TRUE(proc->Lines(Stream::Stdout).empty());
    std::vector<std::string> lines = proc->Lines(Stream::Stderr);
    // No secret of this run reaches the log.
    const std::string all = proc->Output();
    EXPECT_EQ(all.find(server_->Password()), std::string::npos);
    for (const auto& r : server_->Requests()) {
      if (auto auth = r.Header("Authorization")) {
        EXPECT_EQ(all.find(auth->substr(7)), std::string::npos) << "access token in the log";
      }
    }
    for (const auto& s : server_->Sessions()) {
      EXPECT_EQ(all.find(s.value("lan_token", "-")), std::string::npos) << "LAN token in the log";
    }
    return lines;
  }

  std::regex completion(const std::string& status, const std::string& items) const {
    return std::regex("^" + kTime +
                      R"(agent bootstrap flow completed duration_ms=\d+ error_code=0 device_id=(\S+) )"
                      R"(created_session_id=(\S+) session_id=(\S+) status=)" +
                      status + " timeline_items=" + items + "$");
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(AgentProcessTest, BootstrapsAndExitsZero) {
  auto lines = runToEnd({});
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, completion("ready", R"((\d+))"))) << lines[0];
  auto devices = server_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(m[1].str(), devices[0]["device_id"].get<std::string>());
  EXPECT_EQ(m[2].str(), m[3].str());
  EXPECT_GT(std::stoi(m[4].str()), 0);

  // The defaults of the unset variables reach the server.
  auto reg = server_->Requests("register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body,
            R"({"device_name":"MacBook-Pro","device_os_type":"windows","device_fingerprint":"fp_xxx",)"
            R"("agent_version":"0.1.0","lan_addresses":["192.168.1.12"],"agent_cert_fingerprint":"sha256:abcd"})");
  EXPECT_EQ(server_->Requests("create_session")[0].BodyJSON()["app_device_id"], "ios_install_001");
}

TEST_F(AgentProcessTest, TwoRejectedLoginsThenRecovery) {
  ASSERT_TRUE(server_->FailLogin(2));
  auto lines = runToEnd({{"AGENT_BOOTSTRAP_RETRY_INITIAL", "10ms"}, {"AGENT_BOOTSTRAP_RETRY_MAX", "1s"}});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  const std::string failed =
      " err=login: login failed: api error code=4001 message=invalid account or password$";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + kTime + "agent bootstrap attempt failed attempt=1 retry_in=10ms" + failed)))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + kTime + "agent bootstrap attempt failed attempt=2 retry_in=20ms" + failed)))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("^" + kTime + "agent bootstrap retry recovered attempt=3$")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], completion("ready", R"(\d+)"))) << lines[3];
  EXPECT_EQ(server_->Requests("login").size(), 3u);
}

TEST_F(AgentProcessTest, SwitchesAndTextSettingsFromTheEnvironment) {
  auto lines = runToEnd({{"AGENT_ADVANCE_SESSION_STATUS", " OFF "},
                         {"AGENT_QUERY_SESSION_TIMELINE", "false"},
                         {"AGENT_DEVICE_NAME", " Build Box "},
                         {"AGENT_LAN_ADDRESS", "10.1.2.3"},
                         {"AGENT_APP_DEVICE_ID", "android_7"},
                         {"AGENT_VERSION", "2.0.0"}});
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::regex_match(lines[0], completion("pending", "0"))) << lines[0];
  std::vector<std::string> ops;
  for (const auto& r : server_->Requests()) ops.push_back(r.operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"login", "register", "heartbeat", "create_session", "get_session"}));
  auto reg = server_->Requests("register")[0].BodyJSON();
  EXPECT_EQ(reg["device_name"], " Build Box ");
  EXPECT_EQ(reg["lan_addresses"], nlohmann::json::array({"10.1.2.3"}));
  EXPECT_EQ(reg["agent_version"], "2.0.0");
  EXPECT_EQ(server_->Requests("create_session")[0].BodyJSON()["app_device_id"], "android_7");

  // Words outside the lists keep the defaults on.
  ASSERT_TRUE(server_->Reset());
  lines = runToEnd({{"AGENT_ADVANCE_SESSION_STATUS", "disabled"}, {"AGENT_QUERY_SESSION_TIMELINE", "nope"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], completion("ready", R"([1-9]\d*)"))) << lines[0];
}

TEST_F(AgentProcessTest, UnreachableServerIsRetried) {
  // A loopback port that nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto proc = start({{"SERVER_URL", url}, {"AGENT_BOOTSTRAP_RETRY_INITIAL", "5ms"}, {"AGENT_BOOTSTRAP_RETRY_MAX", "20ms"}});
  ASSERT_TRUE(proc);
  auto third = proc->WaitForLine("attempt=3 ", 30s, Stream::Stderr);
  ASSERT_TRUE(third) << proc->Output();
  EXPECT_NE(third->find(" retry_in=20ms err=login: Post \"" + url + "/api/auth/login\": "), std::string::npos)
      << *third;
  EXPECT_TRUE(proc->Running());
  proc->Kill();
}

}  // namespace
