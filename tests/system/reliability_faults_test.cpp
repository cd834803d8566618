// Faults of the control server seen by the agent binary: down at start, gateway
// pages and empty bodies, resets mid-answer, an answer slower than the client's
// time-out, and access tokens invalidated mid-run. The agent must not crash,
// must log each failed run and recover, and must keep secrets out of its log.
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

#include "tests/support/devserver.hpp"
#include "tests/support/agent_env.hpp"
#include "tests/support/process.hpp"

#ifndef AGENT_BINARY
#error "AGENT_BINARY must name the agent executable"
#endif

namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::DevServerOptions;
using support::Fault;
using support::Process;
using support::ProcessOptions;
using support::Stream;

using support::kAgentVariables;

using support::FreePort;

size_t CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class ReliabilityFaultsTest : public ::testing::Test {
 protected:
  void StartServer(DevServerOptions options = {}) {
    // Generous: on a busy shared machine the server's interpreter starts slowly.
    options.startDeadline = std::chrono::seconds(90);
    std::string error;
    server_ = DevServer::Start(std::move(options), &error);
    ASSERT_TRUE(server_) << error;
  }

  // The agent without terminal services: it bootstraps and ends with status 0.
  std::unique_ptr<Process> StartAgent(const std::string& url, const std::string& account,
                                      const std::string& password) {
    ProcessOptions p;
    p.argv = {AGENT_BINARY};
    p.unsetEnv = kAgentVariables;
    p.setEnv = {{"SERVER_URL", url},
                {"AGENT_ACCOUNT", account},
                {"AGENT_PASSWORD", password},
                {"AGENT_BOOTSTRAP_RETRY_INITIAL", "50ms"},
                {"AGENT_BOOTSTRAP_RETRY_MAX", "200ms"}};
    std::string error;
    auto proc = Process::Start(p, &error);
    EXPECT_TRUE(proc) << error;
    return proc;
  }

  std::unique_ptr<Process> StartAgent() {
    return StartAgent(server_->BaseURL(), server_->Account(), server_->Password());
  }

  // Waits for the orderly end, then checks that no secret of the run is in the log.
  std::vector<std::string> Finish(Process& proc, std::chrono::seconds within = 60s) {
    auto status = proc.Wait(within);
    EXPECT_TRUE(status.has_value()) << proc.Output();
    if (status) {
      EXPECT_TRUE(status->Success()) << status->Text() << "\n" << proc.Output();
    }
    const std::string all = proc.Output();
    EXPECT_EQ(all.find(server_->Password()), std::string::npos) << "password in the log";
    for (const auto& r : server_->Requests()) {
      if (auto auth = r.Header("Authorization"); auth && auth->size() > 7) {
        EXPECT_EQ(all.find(auth->substr(7)), std::string::npos) << "access token in the log";
      }
    }
    for (const auto& s : server_->Sessions()) {
      EXPECT_EQ(all.find(s.value("lan_token", "-")), std::string::npos) << "LAN token in the log";
    }
    return proc.Lines(Stream::Stderr);
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(ReliabilityFaultsTest, ServerDownAtStartThenUp) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  DevServerOptions options;
  options.password = "pw-" + std::to_string(::getpid()) + "-down-then-up";
  auto proc = StartAgent(url, options.account, options.password);
  ASSERT_TRUE(proc);
  // Refused connections are retried with growing waits, capped at the maximum.
  ASSERT_TRUE(proc->WaitForLine("attempt=4 retry_in=200ms", 90s, Stream::Stderr)) << proc->Output();
  EXPECT_TRUE(proc->Running());

  options.listen = "127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  ASSERT_TRUE(proc->WaitForLine("agent bootstrap retry recovered", 90s, Stream::Stderr)) << proc->Output();
  auto lines = Finish(*proc);
  EXPECT_EQ(CountLines(lines, "agent bootstrap flow completed"), 1u);
  auto first = proc->WaitForLine("attempt=1 ", 1s, Stream::Stderr);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("retry_in=50ms"), std::string::npos) << *first;
  EXPECT_NE(first->find("err=login: "), std::string::npos) << *first;
}

// Each faulty answer ends one bootstrap run at a different step; the runs
// that follow get normal answers, so the agent recovers on the attempt after
// the last fault.
TEST_F(ReliabilityFaultsTest, BadAnswersAndResetsEndOneRunEachThenRecovery) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string html = "<html><head><title>502 Bad Gateway</title></head><body><h1>502</h1></body></html>";
  struct Case {
    const char* operation;
    Fault fault;
    const char* errText;  // what the failure line must name
  };
  const std::vector<Case> cases = {
      {"login", Fault::Body(502, html, "text/html"), "login: "},
      {"login", Fault::Body(500, ""), "login: "},
      {"login", Fault::Reset(), "login: "},
      {"register", Fault::Body(502, html, "text/html"), "register"},
      {"register", Fault::Reset(), "register"},
      {"heartbeat", Fault::Body(500, ""), "heartbeat"},
      {"create_session", Fault::Reset(), "session"},
      {"get_session", Fault::Body(502, "Bad Gateway"), "session"},
      {"update_session_status", Fault::Reset(), "status"},
      {"get_session_timeline", Fault::Body(500, "{\"code\":"), "timeline"},
  };
  // Faults of one operation are served in the order queued; later runs pass
  // the earlier steps, so every fault is met by exactly one run.
  for (const auto& c : cases) ASSERT_TRUE(server_->Fail(c.operation, c.fault));
  auto proc = StartAgent();
  ASSERT_TRUE(proc);
  const std::string recovered = "agent bootstrap retry recovered attempt=" + std::to_string(cases.size() + 1);
  ASSERT_TRUE(proc->WaitForLine(recovered, 90s, Stream::Stderr)) << proc->Output();
  auto lines = Finish(*proc);
  std::vector<std::string> failures;
  for (const auto& l : lines) {
    if (l.find("agent bootstrap attempt failed") != std::string::npos) failures.push_back(l);
  }
  ASSERT_EQ(failures.size(), cases.size()) << proc->Output();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(failures[i]);
    EXPECT_NE(failures[i].find("attempt=" + std::to_string(i + 1) + " "), std::string::npos);
    EXPECT_NE(failures[i].find(cases[i].errText), std::string::npos) << cases[i].operation;
    // A gateway page is quoted in the error, but never as more than one line.
    EXPECT_EQ(failures[i].find('\n'), std::string::npos);
  }
  EXPECT_EQ(CountLines(lines, "agent bootstrap flow completed"), 1u);
}

// One answer slower than the client's 10 s time-out: that run fails with a
// time-out and the next run completes.
TEST_F(ReliabilityFaultsTest, AnswerSlowerThanTheTimeOutIsRetried) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(server_->Fail("heartbeat", Fault::Delay(13s)));
  auto proc = StartAgent();
  ASSERT_TRUE(proc);
  auto failed = proc->WaitForLine("agent bootstrap attempt failed attempt=1 ", 40s, Stream::Stderr);
  ASSERT_TRUE(failed) << proc->Output();
  EXPECT_NE(failed->find("heartbeat"), std::string::npos) << *failed;
  ASSERT_TRUE(proc->WaitForLine("agent bootstrap retry recovered attempt=2", 40s, Stream::Stderr)) << proc->Output();
  auto lines = Finish(*proc);
  EXPECT_EQ(CountLines(lines, "agent bootstrap attempt failed"), 1u);
}

// The access token stops being valid in the middle of a run: the steps that
// renew it do so once and the run completes without a retry.
TEST_F(ReliabilityFaultsTest, TokenInvalidatedMidRunIsRenewed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"create_session", "agent recovery action=refresh_token step=create_session"},
      {"get_session", "agent recovery action=refresh_token step=get_session"},
      {"update_session_status", "agent recovery action=refresh_token step=update_session_status"},
      {"get_session_timeline", "agent recovery action=refresh_token step=get_session_timeline"},
  };
  for (const auto& [operation, line] : steps) {
    SCOPED_TRACE(operation);
    ASSERT_TRUE(server_->Reset());
    ASSERT_TRUE(server_->Fail(operation, Fault::Invalidate()));
    auto proc = StartAgent();
    ASSERT_TRUE(proc);
    auto lines = Finish(*proc);
    EXPECT_EQ(CountLines(lines, line), 1u) << proc->Output();
    EXPECT_EQ(CountLines(lines, "agent bootstrap attempt failed"), 0u) << proc->Output();
    EXPECT_EQ(CountLines(lines, "agent bootstrap flow completed"), 1u);
    EXPECT_EQ(server_->Requests("refresh").size(), 1u);
  }
}

}  // namespace
