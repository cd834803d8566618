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
#include "tests/system/local_agent_fixture.hpp"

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

class OutputFlowTest : public systemtest::LocalAgentTest {
 protected:
  // A file of numbered lines of random letters and digits, `mib` MiB long.
  std::string Pattern(int mib) {
    return LocalAgentTest::Pattern("pattern-" + std::to_string(mib) + ".txt", static_cast<size_t>(mib) << 20,
                                   static_cast<unsigned>(mib));
  }

  nlohmann::json RunClient(const std::vector<std::string>& args, std::chrono::seconds within) {
    return LocalAgentTest::RunClient(FlowClient(), args, within);
  }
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
