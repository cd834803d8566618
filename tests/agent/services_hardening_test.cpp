// The agent binary against what a long run and its surroundings do to it: a
// log pipe that closes, an access token that expires while the WebSocket
// endpoint serves, and shells that must not see the agent's secrets or
// sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_env.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

#ifndef AGENT_BINARY
#error "AGENT_BINARY must name the agent executable"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::Process;
using support::ProcessOptions;
using support::Stream;

std::map<std::string, std::string> agentEnv(const DevServer& server) {
  std::map<std::string, std::string> env = {{"SERVER_URL", server.BaseURL()},
                                            {"AGENT_ACCOUNT", server.Account()},
                                            {"AGENT_PASSWORD", server.Password()},
                                            {"TERMINAL_SHELL", "/bin/sh"}};
  support::BoundSanitizerMemory(env);
  return env;
}

std::unique_ptr<Process> startAgent(const DevServer& server, const std::map<std::string, std::string>& extra) {
  ProcessOptions p;
  p.argv = {AGENT_BINARY};
  p.unsetEnv = support::kAgentVariables;
  p.setEnv = agentEnv(server);
  for (const auto& [k, v] : extra) p.setEnv[k] = v;
  std::string error;
  auto proc = Process::Start(p, &error);
  EXPECT_TRUE(proc) << error;
  if (proc) EXPECT_TRUE(proc->WaitForLine("terminal bridge listening", 60s, Stream::Stderr)) << proc->Output();
  return proc;
}

// The remote connect URL of the device's (only) session, as the app would use it.
std::string remoteURL(DevServer& server, const std::string& addr) {
  auto sessions = server.Sessions();
  if (!sessions.is_array() || sessions.empty()) {
    ADD_FAILURE() << "no session: " << sessions.dump();
    return "";
  }
  const auto& s = sessions.back();
  return "ws://" + addr + "/terminal/connect?session_id=" + s.value("session_id", "") +
         "&lan_token=" + s.value("lan_token", "") + "&app_device_id=" + s.value("app_device_id", "");
}

// `agent 2>&1 | head -c 50`: the reader goes away after the first few bytes,
// and every later log line meets a closed pipe.
TEST(AgentHardening, ClosedLogPipeDoesNotEndTheAgent) {
  std::string error;
  auto server = DevServer::Start({}, &error);
  ASSERT_TRUE(server) << error;
  auto env = agentEnv(*server);
  env["AGENT_ENABLE_REMOTE_TERMINAL_P2P"] = "1";
  env["AGENT_REMOTE_TERMINAL_POLL_INTERVAL"] = "100ms";
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    const std::string key = kv.substr(0, kv.find('='));
    bool agentVar = env.count(key) > 0;
    for (const auto& v : support::kAgentVariables) agentVar = agentVar || v == key;
    if (!agentVar) envStore.push_back(kv);
  }
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The test's own SIGPIPE disposition must not decide the outcome.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(AGENT_BINARY), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, AGENT_BINARY, &actions, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);

  char head[50];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(out[0], head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, sizeof head) << "the agent printed nothing";
  ::close(out[0]);

  // Failing listings make the agent log a line each, into the closed pipe.
  const size_t before = server->Requests("list_rooms").size();
  ASSERT_TRUE(server->Fail("list_rooms", support::Fault::Body(502, "bad gateway").Times(5)));
  bool polling = false;
  for (support::Deadline deadline(30s); !deadline.Passed() && !polling;) {
    polling = server->Requests("list_rooms").size() >= before + 10;
    if (!polling) std::this_thread::sleep_for(50ms);
  }
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                               : "exited " + std::to_string(WEXITSTATUS(status)));
  EXPECT_TRUE(polling) << "the agent stopped polling after its log pipe closed";
  if (ended == 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The WebSocket endpoint still admits apps long after the start-up access
// token expired, and still records their lifecycle events.
TEST(AgentHardening, BridgeOutlivesTheStartUpToken) {
  std::string error;
  support::DevServerOptions options;
  options.accessTokenTTLSeconds = 2;
  auto server = DevServer::Start(options, &error);
  ASSERT_TRUE(server) << error;
  const std::string addr = "127.0.0.1:" + std::to_string(support::FreePort());
  auto agent = startAgent(*server, {{"AGENT_ENABLE_TERMINAL_BRIDGE", "1"}, {"TERMINAL_LISTEN_ADDR", addr}});
  ASSERT_TRUE(agent);
  std::this_thread::sleep_for(3s);  // the token's lifetime, not a wait for an event

  auto ws = wstest::WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("a", remoteURL(*server, addr)), 0) << agent->Output();
  EXPECT_TRUE(agent->WaitForLine("agent recovery action=refresh_token step=verify_terminal_connect", 5s));
  ws->Input("a", "echo 'ali''ve'\r");
  EXPECT_TRUE(ws->WaitOutput("a", "alive"));
  ws->Close("a");
  ASSERT_TRUE(ws->Wait("closed", "a"));

  // The detach event goes out with the renewed token.
  bool recorded = false;
  for (support::Deadline deadline(10s); !deadline.Passed() && !recorded;) {
    for (const auto& e : server->Events()) recorded = recorded || e.event == "terminal_session_detached";
    if (!recorded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(recorded) << agent->Output();
  EXPECT_EQ(agent->Output().find("record terminal event failed"), std::string::npos) << agent->Output();
  // The password never reaches the log.
  EXPECT_EQ(agent->Output().find(server->Password()), std::string::npos);

  ASSERT_TRUE(agent->Signal(SIGTERM));
  auto status = agent->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
}

// What a shell started by the agent can see of the agent: no secret variable,
// no socket.
TEST(AgentHardening, ShellSeesNoSecretAndNoSocket) {
  std::string error;
  auto server = DevServer::Start({}, &error);
  ASSERT_TRUE(server) << error;
  const std::string addr = "127.0.0.1:" + std::to_string(support::FreePort());
  auto agent = startAgent(*server, {{"AGENT_ENABLE_TERMINAL_BRIDGE", "1"},
                                    {"TERMINAL_LISTEN_ADDR", addr},
                                    {"TERMINAL_LOCAL_KEY", "local-key-never-in-a-shell"}});
  ASSERT_TRUE(agent);
  auto ws = wstest::WSDriver::Start();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->Open("a", remoteURL(*server, addr)), 0) << agent->Output();
  // The quotes split the marker words, so the echoed command cannot match.
  ws->Input("a", "echo \"E\"\"NV[${AGENT_PASSWORD-unset}|${TERMINAL_LOCAL_KEY-unset}|${SERVER_URL:+set}]\"\r");
  EXPECT_TRUE(ws->WaitOutput("a", "ENV[unset|unset|set]")) << ws->Messages("a").size();
  ws->Input("a", "echo \"S\"\"OCKETS[$(ls -l /proc/$$/fd | grep -c socket:)]\"\r");
  EXPECT_TRUE(ws->WaitOutput("a", "SOCKETS[0]"));
  // Nor from the agent's own process: its start-up environment no longer
  // holds the password or the key (the shell's parent is the agent).
  ws->Input("a", "echo \"P\"\"ARENT[$(ps -o comm= -p $PPID)|$(tr '\\0' '\\n' </proc/$PPID/environ | grep -c -F -e '" +
                     server->Password() + "' -e local-key-never-in-a-shell)]\"\r");
  EXPECT_TRUE(ws->WaitOutput("a", "ARENT[agent|0]")) << agent->Output();
  ws->Close("a");
  ASSERT_TRUE(agent->Signal(SIGTERM));
  auto status = agent->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
}

}  // namespace
