// Pieces the peer-to-peer end-to-end tests share: a private network namespace
// with a 198.19.x.x veth pair, the agent binary against the development
// control server, and the headless-Chromium app driver.
#pragma once

#include <sched.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/devserver.hpp"
#include "tests/support/agent_env.hpp"
#include "tests/support/process.hpp"

namespace p2ptest {

using namespace std::chrono_literals;

// The test host's two addresses; nothing else is reachable from the namespace.
inline constexpr const char* kHostAddrA = "198.19.1.1";
inline constexpr const char* kHostAddrB = "198.19.1.2";

// Moves the calling thread (call it in main, before any thread exists) into a
// fresh network namespace holding only loopback and a veth pair with the two
// test addresses. The namespace ends with the last process in it, so there is
// nothing to clean up, also after a crash. Empty on success, else the reason.
inline std::string EnterTestNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace (needs CAP_SYS_ADMIN)";
  const std::vector<std::string> steps = {
      "ip link set lo up",
      "ip link add veth-a type veth peer name veth-b",
      std::string("ip addr add ") + kHostAddrA + "/24 dev veth-a",
      std::string("ip addr add ") + kHostAddrB + "/24 dev veth-b",
      "ip link set veth-a up",
      "ip link set veth-b up",
  };
  for (const auto& step : steps) {
    std::string cmd = "PATH=/usr/sbin:/sbin:/usr/bin:/bin " + step + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return "network set-up failed: " + step;
  }
  return "";
}

// Set by main: why the namespace could not be made (tests then skip).
inline std::string& NetworkSkipReason() {
  static std::string reason;
  return reason;
}

// The app driver (tests/system/p2p_browser_driver.mjs) as a child process.
class Browser {
 public:
  static constexpr std::chrono::seconds kWait{60};

  // Null with `skip` set when Chromium or playwright-core is missing.
  static std::unique_ptr<Browser> Start(std::string* skip) {
    support::ProcessOptions opts;
    opts.argv = {"node", std::string(AGENT_SOURCE_DIR) + "/tests/system/p2p_browser_driver.mjs"};
    opts.pipeStdin = true;
    std::string err;
    auto b = std::unique_ptr<Browser>(new Browser());
    b->proc_ = support::Process::Start(opts, &err);
    if (!b->proc_) {
      *skip = "cannot start node: " + err;
      return nullptr;
    }
    auto line = b->proc_->WaitForLineMatching(std::regex(R"re(^\{"ev":"(ready|skip|error)")re"), kWait,
                                              support::Stream::Stdout);
    if (!line || line->find("\"ready\"") == std::string::npos) {
      *skip = "browser driver not ready: " + (line ? *line : b->proc_->Output());
      return nullptr;
    }
    return b;
  }

  ~Browser() {
    if (proc_) {
      proc_->WriteStdin("{\"cmd\":\"quit\"}\n");
      proc_->CloseStdin();
      if (!proc_->Wait(15s)) proc_->Kill();
    }
  }

  // Sends a command and waits for its answer.
  nlohmann::json Call(nlohmann::json cmd, std::chrono::seconds within = kWait) {
    const int64_t seq = ++seq_;
    cmd["seq"] = seq;
    proc_->WriteStdin(cmd.dump() + "\n");
    auto line = proc_->WaitForLineMatching(std::regex("^\\{\"seq\":" + std::to_string(seq) + ","), within,
                                           support::Stream::Stdout);
    if (!line) return {{"ok", false}, {"error", "no answer"}, {"output", proc_->Output()}};
    return nlohmann::json::parse(*line, nullptr, false);
  }

  nlohmann::json OpenApp(const std::string& id, const support::DevServer& server, int64_t slot) {
    return Call({{"cmd", "open"}, {"id", id}, {"url", server.AppPageURL("autoconnect=1&slot=" + std::to_string(slot))}});
  }
  nlohmann::json OpenWebSocket(const std::string& id, const support::DevServer& server, const std::string& wsURL) {
    return Call({{"cmd", "openws"}, {"id", id}, {"url", server.AppPageURL()}, {"ws", wsURL}});
  }
  void Input(const std::string& id, const std::string& data) {
    Call({{"cmd", "input"}, {"id", id}, {"data", data}});
  }
  bool WaitLine(const std::string& id, const std::string& line, int ms = 30000) {
    return Call({{"cmd", "waitline"}, {"id", id}, {"line", line}, {"ms", ms}}).value("ok", false);
  }
  std::string Text(const std::string& id) { return Call({{"cmd", "text"}, {"id", id}}).value("text", ""); }

  std::string Output() const { return proc_->Output(); }

 private:
  Browser() = default;
  std::unique_ptr<support::Process> proc_;
  std::atomic<int64_t> seq_{0};
};

using support::kAgentVariables;

// The agent binary on `server` with the P2P switch on and `env` added.
inline std::unique_ptr<support::Process> StartAgent(support::DevServer& server,
                                                    const std::map<std::string, std::string>& env) {
  support::ProcessOptions p;
  p.argv = {AGENT_BINARY};
  p.unsetEnv = kAgentVariables;
  p.setEnv = {{"SERVER_URL", server.BaseURL()},
              {"AGENT_ACCOUNT", server.Account()},
              {"AGENT_PASSWORD", server.Password()},
              {"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "1"},
              {"TERMINAL_SHELL", "/bin/sh"}};
  support::SetTestLocalKey(p.setEnv);
  for (const auto& [k, v] : env) p.setEnv[k] = v;
  std::string error;
  auto proc = support::Process::Start(p, &error);
  EXPECT_TRUE(proc) << error;
  if (proc) {
    EXPECT_TRUE(proc->WaitForLine("agent bootstrap flow completed", 30s, support::Stream::Stderr)) << proc->Output();
  }
  return proc;
}

// Index of the first kept line containing `needle`, or -1.
inline int LineIndex(const std::vector<std::string>& lines, const std::string& needle, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); i++) {
    if (lines[static_cast<size_t>(i)].find(needle) != std::string::npos) return i;
  }
  return -1;
}

}  // namespace p2ptest
