// The remote terminal end to end with real processes: the development control
// server, the agent binary with the peer-to-peer switch on and headless
// Chromium running the app page, all inside a private network namespace with
// a 198.19.x.x veth pair (real host candidates, nothing reachable beyond it).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iterator>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/system/p2p_fixture.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

namespace {

using namespace std::chrono_literals;
using p2ptest::Browser;
using support::Stream;

// Ports for the local terminal server, one per test, from a range the kernel
// does not hand out as ephemeral ports (this namespace is ours alone).
int NextListenPort() {
  static int port = 20800;
  return port++;
}

class P2PTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p2ptest::NetworkSkipReason().empty()) GTEST_SKIP() << p2ptest::NetworkSkipReason();
    support::DevServerOptions opts;
    opts.appPage = true;
    std::string error;
    server_ = support::DevServer::Start(opts, &error);
    ASSERT_TRUE(server_) << error;
  }

  void TearDown() override {
    // The agent goes first, so that its end does not race the browser's.
    if (agent_) {
      agent_->Signal(SIGTERM);
      auto status = agent_->Wait(20s);
      EXPECT_TRUE(status && status->Success()) << (status ? status->Text() : "still running") << "\n"
                                               << agent_->Output();
    }
    browser_.reset();
  }

  void StartAgent(std::map<std::string, std::string> env = {}) {
    env.emplace("AGENT_WEBRTC_DEBUG_LOGS", "1");
    env.emplace("AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "200ms");
    agent_ = p2ptest::StartAgent(*server_, env);
    ASSERT_TRUE(agent_);
  }

  void StartBrowser() {
    std::string skip;
    browser_ = Browser::Start(&skip);
    if (!browser_) GTEST_SKIP() << skip;
  }

  // Opens the app page on `slot` and waits for its data channel.
  void OpenApp(const std::string& id, int64_t slot) {
    auto r = browser_->OpenApp(id, *server_, slot);
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << "\n--- agent:\n" << agent_->Output();
  }

  std::unique_ptr<support::DevServer> server_;
  std::unique_ptr<support::Process> agent_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(P2PTest, RoomIsAnsweredAndTheShellEchoes) {
  StartAgent();
  StartBrowser();
  OpenApp("a", 3);
  browser_->Input("a", "echo p2p-ok\r");
  EXPECT_TRUE(browser_->WaitLine("a", "p2p-ok")) << browser_->Text("a") << "\n--- agent:\n" << agent_->Output();
  // The agent discovered the room with its slot and took the app's channel.
  EXPECT_TRUE(agent_->WaitForLineMatching(std::regex(R"(remote terminal p2p room discovered room_id=\S+ task_id=\S+ slot=3$)"), 5s));
  EXPECT_TRUE(agent_->WaitForLine("remote terminal p2p data channel open label=terminal", 5s));
}

TEST_F(P2PTest, SecondRoomOnTheSameSlotSharesTheShellAfterItsReplay) {
  StartAgent();
  StartBrowser();
  OpenApp("a", 5);
  browser_->Input("a", "echo first-$((6*7))\r");
  ASSERT_TRUE(browser_->WaitLine("a", "first-42")) << browser_->Text("a");

  OpenApp("b", 5);
  // The replay arrives before anything is typed in the second room.
  EXPECT_TRUE(browser_->WaitLine("b", "first-42")) << browser_->Text("b");
  browser_->Input("b", "echo second-$((5*5))\r");
  EXPECT_TRUE(browser_->WaitLine("b", "second-25"));
  // One shell: the first room sees the second room's command too.
  EXPECT_TRUE(browser_->WaitLine("a", "second-25")) << browser_->Text("a");
}

TEST_F(P2PTest, LocalBrowserConnectionAndRoomOnOneSlotShareOneShell) {
  const std::string addr = "127.0.0.1:" + std::to_string(NextListenPort());
  StartAgent({{"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"}, {"TERMINAL_LISTEN_ADDR", addr}});
  ASSERT_TRUE(agent_->WaitForLine("terminal bridge listening addr=" + addr + " local_browser=true", 10s));
  StartBrowser();
  auto ws = browser_->OpenWebSocket("local", *server_, "ws://" + addr + "/terminal/local/connect?slot=4&key=" + support::kTestLocalKey);
  ASSERT_TRUE(ws.value("ok", false)) << ws.dump();
  browser_->Input("local", "echo local-$((3*3))\r");
  ASSERT_TRUE(browser_->WaitLine("local", "local-9")) << browser_->Text("local");

  OpenApp("room", 4);
  EXPECT_TRUE(browser_->WaitLine("room", "local-9")) << browser_->Text("room");
  browser_->Input("room", "echo room-$((2*4))\r");
  EXPECT_TRUE(browser_->WaitLine("local", "room-8")) << browser_->Text("local");
}

TEST_F(P2PTest, AppClosingItsChannelEndsTheRoomInOrderAndKeepsTheShell) {
  StartAgent();
  StartBrowser();
  OpenApp("a", 6);
  browser_->Input("a", "echo kept-$((9*9))\r");
  ASSERT_TRUE(browser_->WaitLine("a", "kept-81"));
  auto r = browser_->Call({{"cmd", "disconnect"}, {"id", "a"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();

  // The app's close reaches the agent as the end of its connection; the
  // bridge stops on the channel's done signal. (The order of the agent's own
  // closes after that is checked by the handler's unit tests.)
  ASSERT_TRUE(agent_->WaitForLine("remote terminal p2p bridge stopping reason=datachannel_closed", 30s))
      << agent_->Output();
  // The shell stayed for the next room of the slot.
  OpenApp("b", 6);
  EXPECT_TRUE(browser_->WaitLine("b", "kept-81")) << browser_->Text("b");
  // By now the first room's handler has long returned, and without an error.
  EXPECT_EQ(p2ptest::LineIndex(agent_->Lines(Stream::Stderr), "handle signaling room"), -1) << agent_->Output();
}

TEST_F(P2PTest, NoOfferWithinTheConnectTimeOut) {
  StartAgent({{"AGENT_REMOTE_TERMINAL_CONNECT_TIMEOUT", "2"}});
  support::RoomOffer offer;
  offer.slot = 7;
  auto room = server_->OfferRoom(offer);
  ASSERT_TRUE(room);
  const std::string roomID = room->value("room_id", "");
  auto line = agent_->WaitForLine("remote terminal p2p poll failed err=handle signaling room " + roomID +
                                      ": open datachannel: context deadline exceeded",
                                  30s);
  ASSERT_TRUE(line) << agent_->Output();
  // It asked the room for an offer every 200 ms, no faster.
  size_t receives = 0;
  for (const auto& r : server_->Requests("signal_receive")) receives += r.path.find(roomID) != std::string::npos;
  EXPECT_GE(receives, 2u);
  EXPECT_LE(receives, 2000u / 200u + 3u);
  // The room is taken once: no second attempt.
  EXPECT_EQ(p2ptest::LineIndex(agent_->Lines(Stream::Stderr), "room discovered room_id=" + roomID,
                               p2ptest::LineIndex(agent_->Lines(Stream::Stderr), "room discovered room_id=" + roomID) + 1),
            -1);
}

TEST_F(P2PTest, ThreeFailedListingsReBootstrapOnce) {
  ASSERT_TRUE(server_->Fail("list_rooms", support::Fault::Envelope(5000, "internal error: test").Times(3)));
  StartAgent({{"AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "100ms"}});
  ASSERT_TRUE(agent_->WaitForLine("terminal signaling rebootstrap completed device_id=", 30s)) << agent_->Output();
  // Let a few good cycles pass, then count.
  for (auto deadline = support::Deadline(10s); server_->Requests("list_rooms").size() < 6 && !deadline.Passed();) {
    agent_->WaitForLine("never printed", 100ms);
  }
  auto lines = agent_->Lines(Stream::Stderr);
  int failures = 0, rebootstraps = 0;
  for (const auto& l : lines) {
    failures += l.find("remote terminal p2p poll failed err=list terminal signaling rooms: ") != std::string::npos &&
                l.find("api error code=5000") != std::string::npos;
    rebootstraps += l.find("terminal signaling rebootstrap completed") != std::string::npos;
  }
  EXPECT_EQ(failures, 3) << agent_->Output();
  EXPECT_EQ(rebootstraps, 1);
  EXPECT_EQ(server_->Requests("login").size(), 2u);  // start-up and one re-bootstrap
}

TEST_F(P2PTest, RefusedTokenReBootstrapsAtOnce) {
  ASSERT_TRUE(server_->Fail("list_rooms", support::Fault::Envelope(4002, "invalid access token", 401)));
  StartAgent();
  ASSERT_TRUE(agent_->WaitForLine("terminal signaling rebootstrap completed device_id=", 30s)) << agent_->Output();
  auto lines = agent_->Lines(Stream::Stderr);
  const int failed = p2ptest::LineIndex(lines, "api error code=4002");
  const int reboot = p2ptest::LineIndex(lines, "terminal signaling rebootstrap completed");
  ASSERT_GE(failed, 0);
  EXPECT_GT(reboot, failed);
  // Exactly one failed listing came before it.
  EXPECT_EQ(p2ptest::LineIndex(lines, "remote terminal p2p poll failed", failed + 1) == -1 ||
                p2ptest::LineIndex(lines, "remote terminal p2p poll failed", failed + 1) > reboot,
            true);
}

// A client that keeps up gets every byte its shell printed, in order, over
// the data channel: 512 KiB of lines mixing one- to four-byte characters, so
// that the 2,048-byte output messages are cut beside many of them. The file
// is smaller than what the stream queues and the channel's buffers hold, so
// a slow page cannot lose any of it either (and the page's answer stays
// within one line of the driver's output).
TEST_F(P2PTest, NothingLostOverTheDataChannelAcrossChunking) {
  support::TempDir dir;
  const std::string path = dir.Path() + "/mixed.txt";
  std::string want;
  const char* words[] = {"ascii", "grüße", "✓", "終端", "🚀", "naïve", "ж", "€"};
  for (int line = 0; want.size() < (512u << 10); line++) {
    want += std::to_string(line) + ":";
    for (int k = 0; k < 3 + line % 37; k++) want += std::string(" ") + words[(line * 7 + k) % 8];
    want += "\n";
  }
  {
    std::ofstream out(path, std::ios::binary);
    out << want;
  }
  StartAgent();
  StartBrowser();
  OpenApp("a", 6);
  ASSERT_TRUE(browser_->Call({{"cmd", "capturestart"}, {"id", "a"}}).value("ok", false));
  // The markers are printed from pieces so that the echoed command line
  // cannot be taken for them.
  browser_->Input("a", "printf '%s%s\\n' '<<DC-' 'BEGIN>>'; cat '" + path + "'; printf '\\n%s%s\\n' '<<DC-' 'END>>'\r");
  auto r = browser_->Call({{"cmd", "capturewait"}, {"id", "a"}, {"begin", "<<DC-BEGIN>>"}, {"end", "<<DC-END>>"},
                           {"ms", 90000}},
                          std::chrono::seconds(120));
  ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 2000) << "\n--- agent:\n" << agent_->Output();
  const std::string got = r.value("body", "");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), want.begin(),
                                                                       want.end()).first);
}

// Every token the server issued becomes invalid while the agent polls: the
// next listing is refused, the agent re-bootstraps once, and a room offered
// afterwards is answered with the new token.
TEST_F(P2PTest, TokensInvalidatedWhilePollingAreRenewedAndRoomsStillServed) {
  StartAgent({{"AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "100ms"}});
  for (auto deadline = support::Deadline(20s); server_->Requests("list_rooms").size() < 3 && !deadline.Passed();) {
    agent_->WaitForLine("never printed", 100ms);
  }
  ASSERT_GE(server_->Requests("list_rooms").size(), 3u) << agent_->Output();
  ASSERT_TRUE(server_->InvalidateTokens(/*refreshTokensToo=*/true));
  ASSERT_TRUE(agent_->WaitForLine("terminal signaling rebootstrap completed device_id=", 30s)) << agent_->Output();
  EXPECT_TRUE(agent_->WaitForLine("api error code=4002", 1s)) << agent_->Output();
  EXPECT_EQ(server_->Requests("login").size(), 2u);

  StartBrowser();
  OpenApp("a", 4);
  browser_->Input("a", "echo renewed-$((20+3))\r");
  EXPECT_TRUE(browser_->WaitLine("a", "renewed-23")) << browser_->Text("a") << "\n--- agent:\n" << agent_->Output();
  EXPECT_TRUE(agent_->Running());
}

}  // namespace

int main(int argc, char** argv) {
  // Before gtest or anything else starts a thread: the namespace is entered
  // by this thread and inherited by every process the tests start.
  p2ptest::NetworkSkipReason() = p2ptest::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
