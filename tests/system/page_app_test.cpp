// The development server's app page in headless Chromium against the agent
// binary over a real data channel: the emulator's own size reaches the shell
// and follows the window, a room nobody answers times out with a message,
// and the page connects again by itself when the agent comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"
#include "tests/system/p2p_fixture.hpp"
#include "tests/system/page_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using pagetest::JS;

const std::string kStatus = "document.getElementById('status').textContent";
// The cursor is on the row of a shell prompt.
const std::string kAtPrompt = "/^[#$]( |$)/.test(pageTest.cursorRow())";
// The same, once output has come since the page's record of messages was
// last emptied. A new shell's first output is the prompt, or (when the shell
// printed it before the page attached) a picture of the screen holding it,
// drawn for the shell's size, which the page learns only afterwards.
const std::string kNewPrompt = "app.received.some((m) => m.type === 'output') && " + kAtPrompt;

class AppPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p2ptest::NetworkSkipReason().empty()) GTEST_SKIP() << p2ptest::NetworkSkipReason();
    support::DevServerOptions opts;
    opts.appPage = true;
    std::string error;
    server_ = support::DevServer::Start(opts, &error);
    ASSERT_TRUE(server_) << error;
    std::string skip;
    browser_ = pagetest::Browser::Start(&skip);
    if (!browser_) GTEST_SKIP() << skip;
  }

  void TearDown() override {
    if (browser_) {
      const std::string out = browser_->Output();
      EXPECT_EQ(out.find("\"ev\":\"pageerror\""), std::string::npos) << out;
    }
    browser_.reset();
    StopAgent();
  }

  void StartAgent() {
    agent_ = pagetest::StartAgent(*server_, {{"AGENT_ENABLE_REMOTE_TERMINAL_P2P", "1"},
                                             {"AGENT_REMOTE_TERMINAL_POLL_INTERVAL", "200ms"}});
    ASSERT_TRUE(agent_);
  }

  void StopAgent() {
    if (!agent_) return;
    agent_->Signal(SIGTERM);
    if (!agent_->Wait(20s)) agent_->Kill();
    agent_.reset();
  }

  void OpenApp(int w, int h) {
    auto r = browser_->Open(server_->AppPageURL("autoconnect=1&slot=4"), w, h);
    ASSERT_TRUE(r.value("ok", false) && r.value("status", 0) == 200) << r.dump();
  }

  bool WaitConnected(int ms = 30000) {
    return browser_->Wait("window.app.state === 'connected'", ms).value("ok", false);
  }

  // Runs `stty size` in the shell and waits for the emulator's own size in its answer.
  void ExpectShellSizeIsTheEmulators() {
    const int rows = browser_->Eval("app.term.rows").get<int>();
    const int cols = browser_->Eval("app.term.cols").get<int>();
    const std::string want = std::to_string(rows) + " " + std::to_string(cols);
    browser_->Eval("app.input('clear; stty size\\r')");
    EXPECT_TRUE(browser_->WaitRow(want)) << "want " << want << ":\n" << browser_->Screen();
  }

  std::unique_ptr<support::DevServer> server_;
  std::unique_ptr<pagetest::Browser> browser_;
  std::unique_ptr<support::Process> agent_;
};

TEST_F(AppPageTest, ShellSizeIsTheEmulatorsAndFollowsTheWindow) {
  StartAgent();
  OpenApp(1000, 700);
  ASSERT_TRUE(WaitConnected()) << browser_->Eval(kStatus) << "\n" << agent_->Output();
  ExpectShellSizeIsTheEmulators();
  const int bigCols = browser_->Eval("app.term.cols").get<int>();
  EXPECT_NE(browser_->Eval("app.term.cols + 'x' + app.term.rows"), "80x24");

  browser_->Viewport(640, 420);
  ASSERT_TRUE(browser_->Wait("app.term.cols < " + std::to_string(bigCols)).value("ok", false));
  ExpectShellSizeIsTheEmulators();

  // A snapshot replaces the screen rather than adding to it.
  ASSERT_TRUE(browser_->WaitPrompt()) << browser_->Screen();
  browser_->Eval("onMessage({ data: JSON.stringify({ type: 'output', text: 'SNAP-ONLY', snapshot: true }) })");
  EXPECT_EQ(browser_->Eval("pageTest.rows().filter((r) => r !== '').join('|')"), "SNAP-ONLY");
  browser_->Eval("app.input('\\r')");

  // The newest line stays in view after a long output and a full-screen program.
  browser_->Eval("app.input('seq 1 300; vi\\r')");
  ASSERT_TRUE(browser_->Wait("pageTest.rows().filter((r) => r.startsWith('~')).length >= 3").value("ok", false))
      << browser_->Screen();
  browser_->Eval("app.input(':q\\r')");
  // vi asks the terminal about itself; the emulator's answer can reach the
  // terminal after vi has quit and then sits at the prompt as typed input, as
  // on any terminal. The line is killed (^U) before the next command.
  ASSERT_TRUE(browser_->Wait(kAtPrompt).value("ok", false)) << browser_->Screen();
  browser_->Eval("app.input('\\x15echo last-$((7*7))\\r')");
  EXPECT_TRUE(browser_->WaitRow("last-49")) << browser_->Screen();
  EXPECT_EQ(browser_->Eval("app.term.buffer.active.viewportY === app.term.buffer.active.baseY"), true);
}

TEST_F(AppPageTest, UnansweredRoomTimesOutThenConnectsWhenTheAgentComes) {
  // The device is registered, but its agent is not running.
  StartAgent();
  StopAgent();
  OpenApp(900, 600);
  ASSERT_TRUE(browser_->Wait("window.app.state === 'signaling' && window.app.roomId !== ''").value("ok", false));
  EXPECT_EQ(browser_->Eval("document.getElementById('disconnect').disabled"), false);
  auto timedOut = browser_->Wait(kStatus + ".includes('no answer from the agent within 30 s')", 45000);
  ASSERT_TRUE(timedOut.value("ok", false)) << browser_->Eval(kStatus);
  EXPECT_EQ(browser_->Eval("window.app.state"), "failed");
  EXPECT_EQ(browser_->Eval(kStatus + ".includes('retrying in 1 s')"), true) << browser_->Eval(kStatus);

  // The next attempt's room is answered once the agent runs.
  StartAgent();
  ASSERT_TRUE(WaitConnected(60000)) << browser_->Eval(kStatus) << "\n" << agent_->Output();
  // A line typed before the shell's first prompt would be echoed before it
  // and answered beside it ("# first-42"), as on any terminal: wait for it.
  ASSERT_TRUE(browser_->Wait(kNewPrompt, 60000).value("ok", false)) << browser_->Screen() << "\n" << agent_->Output();
  browser_->Eval("app.input('echo first-$((2*21))\\r')");
  EXPECT_TRUE(browser_->WaitRow("first-42")) << browser_->Screen();

  // The agent goes away and comes back: the page follows without a click.
  // The slot gets a new shell (its shell ended with the agent), and until
  // that shell's output arrives the page still shows the old one's prompt.
  StopAgent();
  ASSERT_TRUE(browser_->Wait("window.app.state !== 'connected'", 30000).value("ok", false));
  browser_->Eval("app.received.length = 0");
  StartAgent();
  ASSERT_TRUE(WaitConnected(90000)) << browser_->Eval(kStatus) << "\n" << agent_->Output();
  ASSERT_TRUE(browser_->Wait(kNewPrompt, 60000).value("ok", false)) << browser_->Screen() << "\n" << agent_->Output();
  browser_->Eval("app.input('echo again-$((2*22))\\r')");
  EXPECT_TRUE(browser_->WaitRow("again-44")) << browser_->Screen() << "\n" << agent_->Output();
}

TEST_F(AppPageTest, DisconnectWhileSignalingStopsTheAttempt) {
  StartAgent();
  StopAgent();
  OpenApp(900, 600);
  ASSERT_TRUE(browser_->Wait("window.app.state === 'signaling' && window.app.roomId !== ''").value("ok", false));
  browser_->Click("#disconnect");
  ASSERT_TRUE(browser_->Wait("window.app.state === 'closed'").value("ok", false)) << browser_->Eval(kStatus);
  EXPECT_EQ(browser_->Eval("document.getElementById('disconnect').disabled"), true);
  EXPECT_EQ(browser_->Eval(kStatus), "closed");
}

}  // namespace

int main(int argc, char** argv) {
  p2ptest::NetworkSkipReason() = p2ptest::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
