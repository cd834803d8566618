// Output flow of the agent's shared shells, as processes: a lone viewer gets
// every byte of a multi-MB output whether it reads at full speed or slowly
// (the shell is held back instead), a stalled viewer holds a fast one back in
// nothing and comes back with one picture of the screen and then whole live
// output, and a new viewer gets the current screen instead of the replay.
// The clients are tests/system/clients/output_flow_ws.py (python3-websockets).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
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
#ifndef RELIABILITY_CLIENT
#error "RELIABILITY_CLIENT must name a client beside output_flow_ws.py"
#endif

namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::Process;
using support::ProcessOptions;
using support::Stream;

std::string FlowClient() {
  std::string beside = RELIABILITY_CLIENT;
  return beside.substr(0, beside.find_last_of('/') + 1) + "output_flow_ws.py";
}

class OutputFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    support::DevServerOptions options;
    options.startDeadline = std::chrono::seconds(90);
    server_ = DevServer::Start(options, &error);
    ASSERT_TRUE(server_) << error;
    port_ = support::FreePort();
    ASSERT_NE(port_, 0);
    ProcessOptions p;
    p.argv = {AGENT_BINARY};
    p.unsetEnv = support::kAgentVariables;
    p.setEnv = {{"SERVER_URL", server_->BaseURL()},
                {"AGENT_ACCOUNT", server_->Account()},
                {"AGENT_PASSWORD", server_->Password()},
                {"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"},
                {"TERMINAL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                {"TERMINAL_SHELL", "/bin/sh"}};
    support::SetTestLocalKey(p.setEnv);
    support::BoundSanitizerMemory(p.setEnv);
    agent_ = Process::Start(p, &error);
    ASSERT_TRUE(agent_) << error;
    ASSERT_TRUE(agent_->WaitForLine("terminal bridge listening", 90s, Stream::Stderr)) << agent_->Output();
  }

  void TearDown() override {
    if (agent_) {
      EXPECT_TRUE(agent_->Running()) << agent_->Output();
      agent_->Signal(SIGTERM);
      auto status = agent_->Wait(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->Success()) << status->Text();
    }
  }

  std::string URL(int slot) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/terminal/local/connect?slot=" + std::to_string(slot) +
           "&key=" + support::kTestLocalKey;
  }

  // A file of numbered lines of random letters and digits, `mib` MiB long.
  std::string Pattern(int mib) {
    std::string path = dir_.Path() + "/pattern-" + std::to_string(mib) + ".txt";
    std::ofstream out(path);
    std::mt19937 rng(static_cast<unsigned>(mib));
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t written = 0;
    for (int i = 0; written < (static_cast<size_t>(mib) << 20); i++) {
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

  nlohmann::json RunClient(const std::vector<std::string>& args, std::chrono::seconds within) {
    ProcessOptions p;
    p.argv = {"/usr/bin/python3", FlowClient()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.setEnv["PYTHONUNBUFFERED"] = "1";
    std::string error;
    auto proc = Process::Start(p, &error);
    if (!proc) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    auto status = proc->Wait(within);
    if (!status || !status->Success()) {
      ADD_FAILURE() << "client: " << (status ? status->Text() : "no end in time") << "\n" << proc->Output();
      return nullptr;
    }
    for (const auto& line : proc->Lines(Stream::Stdout)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("result")) return j["result"];
    }
    ADD_FAILURE() << "no result line\n" << proc->Output();
    return nullptr;
  }

  std::unique_ptr<DevServer> server_;
  std::unique_ptr<Process> agent_;
  support::TempDir dir_;
  int port_ = 0;
};

// One viewer, reading as fast as it can or far slower than the shell prints:
// every byte arrives, in order.
TEST_F(OutputFlowTest, LoneViewerGetsEveryByte) {
  const std::string file = Pattern(4);
  struct Case {
    const char* name;
    int slot;
    std::vector<std::string> extra;
  } cases[] = {{"full speed", 1, {}}, {"slow reader", 2, {"--slow"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"lone", URL(c.slot), file, "--seconds", "240"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = RunClient(args, 300s);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["got"], r["want"]) << r.dump();
    std::cout << "[ figures ] lone viewer, " << c.name << ": " << r.dump() << "\n";
  }
}

// A viewer that reads nothing while another reads at full speed: the other
// gets every byte; the stalled one, reading again, gets what it had before it
// fell behind, one picture of the screen, and then later output whole.
TEST_F(OutputFlowTest, StalledViewerHoldsNobodyBackAndComesBackWithOnePicture) {
  // Far more than the kernel's socket buffers and the agent's queues hold
  // for the stalled viewer, so that it really falls behind.
  const std::string file = Pattern(16);
  auto r = RunClient({"stalled", URL(3), file, "--seconds", "400"}, 450s);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["fast"]["got"], r["want"]) << r.dump();
  EXPECT_TRUE(r["stalled"]["lagged"].get<bool>()) << r.dump();
  EXPECT_EQ(r["stalled"]["pictures_after_first"], 0) << r.dump();
  EXPECT_EQ(r["stalled"]["tail"], r["tail_want"]) << r.dump();
  std::cout << "[ figures ] stalled viewer: " << r.dump() << "\n";
}

// After a long output (more than the replay's 2,000 chunks), a new viewer
// first gets one picture of the screen, bounded in size, instead of the raw
// replay; the "snapshot" request is answered with the current screen too.
TEST_F(OutputFlowTest, NewViewerGetsTheScreenNotTheReplay) {
  const std::string file = Pattern(10);
  auto r = RunClient({"attach", URL(4), file, "--seconds", "300"}, 360s);
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["first_is_picture"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["picture_has_end"].get<bool>()) << r.dump();
  EXPECT_LE(r["first_message_bytes"].get<int64_t>(), 64 * 1024) << r.dump();
  EXPECT_TRUE(r["snapshot_reply_is_picture"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["snapshot_reply_has_live"].get<bool>()) << r.dump();
  std::cout << "[ figures ] new viewer: " << r.dump() << "\n";
}

}  // namespace
