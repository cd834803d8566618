// Pieces the browser page tests share: headless Chromium driven through
// tests/system/clients/page_driver.mjs, and the agent binary against the
// development control server. Each test program runs in a private network
// namespace holding only loopback (made in its main).
#pragma once

#include <sched.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/agent_env.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"

namespace pagetest {

using namespace std::chrono_literals;

// The local page's key in every test; the agent takes it from TERMINAL_LOCAL_KEY.
inline constexpr const char* kLocalKey = "page-test-local-key-0123456789abcdef";

// Enters a fresh network namespace with loopback only; empty on success, else
// why not. Call it in main before any thread exists.
inline std::string EnterLoopbackNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace (needs CAP_SYS_ADMIN)";
  if (std::system("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip link set lo up 2>&1") != 0) return "cannot raise loopback";
  return "";
}

inline std::string& NetworkSkipReason() {
  static std::string reason;
  return reason;
}

// JavaScript text literal of `s`, for expressions sent to the page.
inline std::string JS(const std::string& s) { return nlohmann::json(s).dump(); }

// The page driver as a child process; one call, one answer.
class Browser {
 public:
  static constexpr std::chrono::seconds kWait{60};

  // Null with `skip` set when Chromium or playwright-core is missing.
  static std::unique_ptr<Browser> Start(std::string* skip) {
    support::ProcessOptions opts;
    opts.argv = {"node", std::string(AGENT_SOURCE_DIR) + "/tests/system/clients/page_driver.mjs"};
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
      *skip = "page driver not ready: " + (line ? *line : b->proc_->Output());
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

  nlohmann::json Call(nlohmann::json cmd, std::chrono::seconds within = kWait) {
    const int64_t seq = ++seq_;
    cmd["seq"] = seq;
    if (!cmd.contains("id")) cmd["id"] = "p";
    proc_->WriteStdin(cmd.dump() + "\n");
    auto line = proc_->WaitForLineMatching(std::regex("^\\{\"seq\":" + std::to_string(seq) + ","), within,
                                           support::Stream::Stdout);
    if (!line) return {{"ok", false}, {"error", "no answer"}};
    return nlohmann::json::parse(*line, nullptr, false);
  }

  nlohmann::json Open(const std::string& url, int w = 900, int h = 600) {
    return Call({{"cmd", "open"}, {"url", url}, {"w", w}, {"h", h}});
  }
  nlohmann::json Eval(const std::string& js) { return Call({{"cmd", "eval"}, {"js", js}}).value("value", nlohmann::json()); }
  // Waits until `js` is true in the page; on failure the answer holds the screen.
  nlohmann::json Wait(const std::string& js, int ms = 20000) {
    return Call({{"cmd", "wait"}, {"js", js}, {"ms", ms}}, std::chrono::seconds(ms / 1000 + 30));
  }
  void Type(const std::string& text) { Call({{"cmd", "type"}, {"text", text}}); }
  void Press(const std::string& key) { Call({{"cmd", "press"}, {"key", key}}); }
  void Click(const std::string& selector) { Call({{"cmd", "click"}, {"selector", selector}}); }
  void Viewport(int w, int h) { Call({{"cmd", "viewport"}, {"w", w}, {"h", h}}); }
  bool Shot(const std::string& path) { return Call({{"cmd", "shot"}, {"path", path}}).value("ok", false); }
  int64_t Heap() { return Call({{"cmd", "heap"}}).value("bytes", int64_t{-1}); }
  std::string Screen() { return Eval("pageTest.screen()").get<std::string>(); }

  // Waits for a screen row that reads exactly `text` (trailing blanks aside).
  bool WaitRow(const std::string& text, int ms = 20000) {
    return Wait("pageTest.rows().includes(" + JS(text) + ")", ms).value("ok", false);
  }

  // Waits until a shell prompt is at the cursor: what is typed next reaches
  // the shell, not the program that ran before it.
  bool WaitPrompt(int ms = 20000) { return Wait("pageTest.atPrompt()", ms).value("ok", false); }

  std::string Output() const { return proc_->Output(); }

 private:
  Browser() = default;
  std::unique_ptr<support::Process> proc_;
  std::atomic<int64_t> seq_{0};
};

// The agent binary on `server` with `env` added; waits for its bootstrap.
inline std::unique_ptr<support::Process> StartAgent(support::DevServer& server,
                                                    const std::map<std::string, std::string>& env) {
  support::ProcessOptions p;
  p.argv = {AGENT_BINARY};
  p.unsetEnv = support::kAgentVariables;
  p.unsetEnv.push_back("TERMINAL_LOCAL_KEY");
  p.setEnv = {{"SERVER_URL", server.BaseURL()},
              {"AGENT_ACCOUNT", server.Account()},
              {"AGENT_PASSWORD", server.Password()},
              {"TERMINAL_SHELL", "/bin/sh"}};
  for (const auto& [k, v] : env) p.setEnv[k] = v;
  std::string error;
  auto proc = support::Process::Start(p, &error);
  EXPECT_TRUE(proc) << error;
  if (proc) {
    EXPECT_TRUE(proc->WaitForLine("agent bootstrap flow completed", 30s, support::Stream::Stderr)) << proc->Output();
  }
  return proc;
}

}  // namespace pagetest
