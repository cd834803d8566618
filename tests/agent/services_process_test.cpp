// The agent binary's terminal services as processes against the development
// control server: what runs by switches, the server's token across a
// re-bootstrap of the poll loop, and an orderly end on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/devserver.hpp"
#include "tests/support/http.hpp"
#include "tests/support/agent_env.hpp"
#include "tests/support/process.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

#ifndef AGENT_BINARY
#error "AGENT_BINARY must name the agent executable"
#endif

namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::Process;
using support::ProcessOptions;
using support::Stream;

using support::kAgentVariables;

using support::FreePort;

// Gone, or a zombie nobody has reaped yet.
bool ProcessEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool HasLine(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

class ServicesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = DevServer::Start({}, &error);
    ASSERT_TRUE(server_) << error;
  }

  std::unique_ptr<Process> Start(const std::map<std::string, std::string>& env) {
    ProcessOptions p;
    p.argv = {AGENT_BINARY};
    p.unsetEnv = kAgentVariables;
    p.setEnv = {{"SERVER_URL", server_->BaseURL()},
                {"AGENT_ACCOUNT", server_->Account()},
                {"AGENT_PASSWORD", server_->Password()},
                {"TERMINAL_SHELL", "/bin/sh"}};
    support::SetTestLocalKey(p.setEnv);
    for (const auto& [k, v] : env) p.setEnv[k] = v;
    std::string error;
    auto proc = Process::Start(p, &error);
    EXPECT_TRUE(proc) << error;
    if (proc) {
      EXPECT_TRUE(proc->WaitForLine("agent bootstrap flow completed", 30s, Stream::Stderr)) << proc->Output();
    }
    return proc;
  }

  // Ends the agent with `sig` and expects an orderly exit with status 0.
  void EndWith(Process& proc, int sig) {
    ASSERT_TRUE(proc.Signal(sig));
    auto status = proc.Wait(20s);
    ASSERT_TRUE(status.has_value()) << proc.Output();
    EXPECT_TRUE(status->Success()) << status->Text() << "\n" << proc.Output();
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(ServicesProcessTest, NoSwitchEndsWithStatusZeroAfterTheBootstrap) {
  auto proc = Start({});
  ASSERT_TRUE(proc);
  auto status = proc->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << status->Text() << "\n" << proc->Output();
  auto lines = proc->Lines(Stream::Stderr);
  EXPECT_FALSE(HasLine(lines, "terminal bridge listening"));
  EXPECT_FALSE(HasLine(lines, "remote terminal p2p polling enabled"));
  EXPECT_TRUE(server_->Requests("list_rooms").empty());
}

TEST_F(ServicesProcessTest, OnlyPeerToPeerPollsInTheForeground) {
  // Bad values fall back to their defaults silently.
  auto proc = Start({{"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "1"},
                     {"AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "soon"},
                     {"AGENT_REMOTE_TERMINAL_REBOOTSTRAP_AFTER_FAILURES", "-1"}});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForLineMatching(std::regex(R"(remote terminal p2p polling enabled interval=1s$)"), 20s,
                                        Stream::Stderr))
      << proc->Output();
  // The first listing comes at once, the loop keeps going.
  for (auto deadline = support::Deadline(20s); server_->Requests("list_rooms").size() < 2 && !deadline.Passed();) {
    proc->WaitForLine("never printed", 200ms);
  }
  EXPECT_GE(server_->Requests("list_rooms").size(), 2u);
  EndWith(*proc, SIGTERM);
  EXPECT_FALSE(HasLine(proc->Lines(Stream::Stderr), "terminal bridge listening"));
}

TEST_F(ServicesProcessTest, PeerToPeerAndBridgeListenWithThePollLoopInItsOwnTask) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto proc = Start({{"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "true"},
                     {"AGENT_ENABLE_TERMINAL_BRIDGE", "yes"},
                     {"TERMINAL_LISTEN_ADDR", addr}});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForLine("terminal bridge listening addr=" + addr + " local_browser=false", 20s,
                                Stream::Stderr))
      << proc->Output();
  for (auto deadline = support::Deadline(20s); server_->Requests("list_rooms").empty() && !deadline.Passed();) {
    proc->WaitForLine("never printed", 200ms);
  }
  EXPECT_FALSE(server_->Requests("list_rooms").empty());
  EndWith(*proc, SIGINT);
  EXPECT_FALSE(HasLine(proc->Lines(Stream::Stderr), "remote terminal p2p polling enabled"));
}

// Settings that cannot work are refused before the agent logs in or listens:
// a guessable local key, and a certificate file that is not there (the
// system's authorities would be trusted in its place).
TEST_F(ServicesProcessTest, UnworkableSettingsEndTheStartUp) {
  struct Case {
    std::string name, value, line, secret;
  };
  const Case cases[] = {
      {"TERMINAL_LOCAL_KEY", "only-15-chars..", "TERMINAL_LOCAL_KEY has 15 characters, fewer than 16", "only-15-chars.."},
      {"SSL_CERT_FILE", "/nonexistent/ca.pem", "SSL_CERT_FILE names /nonexistent/ca.pem, which is no readable file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions p;
    p.argv = {AGENT_BINARY};
    p.unsetEnv = kAgentVariables;
    p.unsetEnv.push_back("SSL_CERT_FILE");
    p.setEnv = {{"SERVER_URL", server_->BaseURL()},        {"AGENT_ACCOUNT", server_->Account()},
                {"AGENT_PASSWORD", server_->Password()},   {"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"},
                {"TERMINAL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreePort())}};
    support::SetTestLocalKey(p.setEnv);
    p.setEnv[c.name] = c.value;
    std::string error;
    auto proc = Process::Start(p, &error);
    ASSERT_TRUE(proc) << error;
    auto status = proc->Wait(20s);
    ASSERT_TRUE(status.has_value()) << proc->Output();
    EXPECT_TRUE(status->exited && status->code == 1) << status->Text();
    const std::string out = proc->Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << "the key was logged";
    }
  }
  EXPECT_TRUE(server_->Requests("login").empty());
}

TEST_F(ServicesProcessTest, OnlyTheBrowserSwitchRunsTheServerWithItsPage) {
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // No TERMINAL_LOCAL_KEY: the agent makes a key and shows it in one line only.
  auto proc = Start({{"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"}, {"TERMINAL_LISTEN_ADDR", addr},
                     {"TERMINAL_LOCAL_KEY", ""}});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForLine("terminal bridge listening addr=" + addr + " local_browser=true", 20s,
                                Stream::Stderr))
      << proc->Output();
  std::smatch url;
  const std::string output = proc->Output();
  ASSERT_TRUE(std::regex_search(output, url,
                                std::regex("local browser terminal url=http://" + addr + "/terminal\\?key=([A-Za-z0-9_-]{43})\n")))
      << output;
  const std::string key = url[1];
  EXPECT_EQ(output.find(key), output.rfind(key)) << "the key shows up more than once";
  EXPECT_EQ(output.find(support::kTestLocalKey), std::string::npos);
  support::HTTPRequest req;
  req.url = "http://" + addr + "/terminal?key=" + key;
  support::HTTPResponse page;
  for (auto deadline = support::Deadline(10s); !deadline.Passed();) {
    page = support::SendHTTP(req);
    if (page.delivered) break;
    proc->WaitForLine("never printed", 100ms);
  }
  EXPECT_EQ(page.status, 200) << page.error;
  req.url = "http://" + addr + "/terminal";
  EXPECT_EQ(support::SendHTTP(req).status, 403);
  EndWith(*proc, SIGTERM);
  EXPECT_TRUE(server_->Requests("list_rooms").empty());
}

TEST_F(ServicesProcessTest, ServerFollowsTheTokenOfTheLoopsReBootstrap) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  // The poll loop's first listing invalidates the token it carries, which is
  // also the server's: the loop logs in again, and the server takes the new
  // token from it.
  ASSERT_TRUE(server_->Fail("list_rooms", support::Fault::Invalidate()));
  auto proc = Start({{"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "1"},
                     {"AGENT_ENABLE_TERMINAL_BRIDGE", "1"},
                     {"TERMINAL_LISTEN_ADDR", addr}});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForLine("terminal signaling rebootstrap completed device_id=", 30s, Stream::Stderr))
      << proc->Output();
  ASSERT_TRUE(proc->WaitForLine("terminal bridge listening", 10s, Stream::Stderr));

  auto lists = server_->Requests("list_rooms");
  ASSERT_GE(lists.size(), 1u);
  const std::string startupAuth = lists[0].Header("Authorization").value_or("");
  ASSERT_FALSE(startupAuth.empty());
  // Wait for a listing with the new token.
  std::string newAuth;
  for (auto deadline = support::Deadline(20s); newAuth.empty() && !deadline.Passed();) {
    for (const auto& r : server_->Requests("list_rooms")) {
      if (r.Header("Authorization").value_or(startupAuth) != startupAuth) newAuth = *r.Header("Authorization");
    }
    if (newAuth.empty()) proc->WaitForLine("never printed", 200ms);
  }
  ASSERT_FALSE(newAuth.empty()) << "the loop never listed with a fresh token";

  // A remote connection: the server asks the control server to verify it with
  // the loop's fresh token.
  auto sessions = server_->Sessions();
  ASSERT_TRUE(sessions.is_array() && !sessions.empty()) << sessions.dump();
  const auto& s = sessions[0];
  auto ws = wstest::WSDriver::Start();
  ASSERT_TRUE(ws);
  int status = ws->Open("r", "ws://" + addr + "/terminal/connect?session_id=" + s.value("session_id", "") +
                                 "&lan_token=" + s.value("lan_token", "") + "&app_device_id=" +
                                 s.value("app_device_id", ""));
  EXPECT_EQ(status, 0) << proc->Output();
  auto verifies = server_->Requests("verify");
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].Header("Authorization").value_or(""), newAuth);
  EndWith(*proc, SIGTERM);
}

TEST_F(ServicesProcessTest, SigtermEndsTheShellsAndClosesTheListener) {
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto proc = Start({{"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"}, {"TERMINAL_LISTEN_ADDR", addr}});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForLine("terminal bridge listening", 20s, Stream::Stderr));
  auto ws = wstest::WSDriver::Start();
  ASSERT_TRUE(ws);
  const std::string origin = "http://" + addr;
  int opened = -1;
  for (auto deadline = support::Deadline(10s); opened != 0 && !deadline.Passed();) {
    opened = ws->Open("a", "ws://" + addr + "/terminal/local/connect?slot=1&key=" + support::kTestLocalKey, origin);
  }
  ASSERT_EQ(opened, 0);
  // Two shells: slot 1 and slot 2, each with a foreground command running.
  ASSERT_EQ(ws->Open("b", "ws://" + addr + "/terminal/local/connect?slot=2&key=" + support::kTestLocalKey, origin),
            0);
  std::vector<int> pids;
  for (const char* id : {"a", "b"}) {
    ws->Input(id, "echo SHELL$((40+2))PID=$$; sleep 300\r");
    auto out = ws->Wait("text", id, "SHELL42PID=");
    ASSERT_TRUE(out) << ws->Output();
    std::smatch m;
    std::string text = out->dump();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(SHELL42PID=(\d+))")));
    pids.push_back(std::stoi(m[1]));
  }
  EndWith(*proc, SIGTERM);
  for (int pid : pids) EXPECT_TRUE(ProcessEnded(pid)) << "shell " << pid << " outlived the agent";
  // The listener is gone.
  support::HTTPRequest req;
  req.url = "http://" + addr + "/terminal";
  req.timeout = 2000ms;
  EXPECT_FALSE(support::SendHTTP(req).delivered);
  // The connections were ended by the agent, not left hanging.
  EXPECT_TRUE(ws->Wait("closed", "a"));
  EXPECT_TRUE(ws->Wait("closed", "b"));
}

// What a user sees in the log over an ordinary local session: a connect, some
// typing, a disconnect, a shell that ends, and the agent's own end. Nothing
// of it is a failure, so no line may read like one.
TEST_F(ServicesProcessTest, OrdinaryLocalSessionLogsNoErrorLine) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto proc = Start({{"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"}, {"TERMINAL_LISTEN_ADDR", addr}});
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitForLine("terminal bridge listening", 20s, Stream::Stderr));
  auto ws = wstest::WSDriver::Start();
  ASSERT_TRUE(ws);
  const std::string url = "ws://" + addr + "/terminal/local/connect?key=" + support::kTestLocalKey + "&slot=";
  ASSERT_EQ(ws->Open("a", url + "1"), 0);
  ws->Input("a", "echo 'he''llo'\r");
  ASSERT_TRUE(ws->WaitOutput("a", "hello"));
  ws->Close("a");
  ASSERT_TRUE(ws->Wait("closed", "a"));
  // A shell that ends by itself, then one still running at the agent's end.
  ASSERT_EQ(ws->Open("b", url + "2"), 0);
  ws->Input("b", "exit\r");
  ASSERT_TRUE(proc->WaitForLine("pty process exited", 10s, Stream::Stderr)) << proc->Output();
  ws->Close("b");
  ASSERT_TRUE(ws->Wait("closed", "b"));
  ASSERT_EQ(ws->Open("c", url + "3"), 0);
  ws->Input("c", "echo 'st''ill here'\r");
  ASSERT_TRUE(ws->WaitOutput("c", "still here"));
  ASSERT_TRUE(proc->WaitForLine("terminal bridge detached", 10s, Stream::Stderr)) << proc->Output();
  EndWith(*proc, SIGTERM);

  const std::regex failure(R"((fail|error(?!_code=0 )|err=(?!<nil>)))", std::regex::icase);
  for (const std::string& line : proc->Lines(Stream::Stderr)) {
    // "err=<nil>" and "error_code=0" report success; anything else naming a
    // failure is not.
    EXPECT_FALSE(std::regex_search(line, failure)) << line;
  }
}

TEST_F(ServicesProcessTest, SignalDuringTheStartUpRetryEndsAtOnce) {
  ASSERT_TRUE(server_->FailLogin(100));
  ProcessOptions p;
  p.argv = {AGENT_BINARY};
  p.unsetEnv = kAgentVariables;
  p.setEnv = {{"SERVER_URL", server_->BaseURL()}, {"AGENT_ACCOUNT", server_->Account()},
              {"AGENT_PASSWORD", "wrong"}, {"AGENT_ENABLE_TERMINAL_BRIDGE", "1"}};
  std::string error;
  auto proc = Process::Start(p, &error);
  ASSERT_TRUE(proc) << error;
  ASSERT_TRUE(proc->WaitForLine("agent bootstrap attempt failed", 20s, Stream::Stderr));
  EndWith(*proc, SIGTERM);
}

}  // namespace
