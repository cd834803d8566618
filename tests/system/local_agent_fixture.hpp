// The agent binary serving its local WebSocket route against the development
// control server, for the system tests that drive it with Python clients: the
// agent's start and orderly end, the route's URL, a file of numbered text
// lines for the shell to print, and a client run to its one result line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/agent_env.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

#ifndef AGENT_BINARY
#error "AGENT_BINARY must name the agent executable"
#endif

namespace systemtest {

class LocalAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    std::string error;
    support::DevServerOptions options;
    // Generous: on a busy shared machine the server's interpreter starts slowly.
    options.startDeadline = std::chrono::seconds(90);
    server_ = support::DevServer::Start(options, &error);
    ASSERT_TRUE(server_) << error;
    port_ = support::FreePort();
    ASSERT_NE(port_, 0);
    support::ProcessOptions p;
    p.argv = {AGENT_BINARY};
    p.unsetEnv = support::kAgentVariables;
    p.setEnv = {{"SERVER_URL", server_->BaseURL()},
                {"AGENT_ACCOUNT", server_->Account()},
                {"AGENT_PASSWORD", server_->Password()},
                {"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"},
                {"TERMINAL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                {"TERMINAL_SHELL", "/bin/sh"}};
    for (const auto& [name, value] : extraEnv_) p.setEnv[name] = value;
    support::SetTestLocalKey(p.setEnv);
    support::BoundSanitizerMemory(p.setEnv);
    agent_ = support::Process::Start(p, &error);
    ASSERT_TRUE(agent_) << error;
    ASSERT_TRUE(agent_->WaitForLine("terminal bridge listening", 90s, support::Stream::Stderr)) << agent_->Output();
  }

  void TearDown() override {
    if (agent_) {
      // Still serving, and it ends in order.
      EXPECT_TRUE(agent_->Running()) << agent_->Output();
      agent_->Signal(SIGTERM);
      auto status = agent_->Wait(std::chrono::seconds(30));
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->Success()) << status->Text();
    }
  }

  std::string URL(int slot) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/terminal/local/connect?key=" + support::kTestLocalKey +
           "&slot=" + std::to_string(slot);
  }

  // A file of numbered lines of random letters and digits, at least `bytes`
  // long; the same `seed` gives the same file.
  std::string Pattern(const std::string& name, size_t bytes, unsigned seed) {
    std::string path = dir_.Path() + "/" + name;
    std::ofstream out(path);
    std::mt19937 rng(seed);
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t written = 0;
    for (int i = 0; written < bytes; i++) {
      char head[16];
      std::snprintf(head, sizeof head, "%08d ", i);
      std::string line = head;
      for (int k = 0; k < 70; k++) line += alphabet[rng() % 36];
      line += '\n';
      out << line;
      written += line.size();
    }
    return path;
  }

  // Runs a Python client to its end; returns its result object (null on failure).
  nlohmann::json RunClient(const std::string& client, const std::vector<std::string>& args,
                           std::chrono::seconds within, const std::function<void()>& whileRunning = {}) {
    support::ProcessOptions p;
    p.argv = {"/usr/bin/python3", client};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.setEnv["PYTHONUNBUFFERED"] = "1";
    std::string error;
    auto proc = support::Process::Start(p, &error);
    if (!proc) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    if (whileRunning) whileRunning();
    auto status = proc->Wait(within);
    if (!status || !status->Success()) {
      ADD_FAILURE() << "client: " << (status ? status->Text() : "no end in time") << "\n" << proc->Output();
      return nullptr;
    }
    for (const auto& line : proc->Lines(support::Stream::Stdout)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("result")) return j["result"];
    }
    ADD_FAILURE() << "no result line\n" << proc->Output();
    return nullptr;
  }

  // More of the agent's environment, set by a subclass before SetUp runs.
  std::map<std::string, std::string> extraEnv_;
  std::unique_ptr<support::DevServer> server_;
  std::unique_ptr<support::Process> agent_;
  support::TempDir dir_;
  int port_ = 0;
};

}  // namespace systemtest
