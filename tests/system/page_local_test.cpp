// The agent's local terminal page in headless Chromium against the agent
// binary and real bash shells: what the emulator draws (read back through its
// buffer), keys as a shell expects them, a flood of output, reconnecting, the
// liveness status, and screenshots of full-screen programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/devserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/system/page_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using pagetest::Browser;
using pagetest::JS;

const std::string kStateIs = "document.getElementById('status-dot').dataset.state === ";

class LocalPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pagetest::NetworkSkipReason().empty()) GTEST_SKIP() << pagetest::NetworkSkipReason();
    std::string error;
    server_ = support::DevServer::Start({}, &error);
    ASSERT_TRUE(server_) << error;
    // A home without start-up files and a command of our own on the path.
    home_ = std::make_unique<support::TempDir>();
    std::filesystem::create_directories(home_->Path() + "/bin");
    const std::string cmd = home_->Path() + "/bin/zqpagecmd";
    std::ofstream(cmd) << "#!/bin/sh\necho ran-$((40+2))\n";
    std::filesystem::permissions(cmd, std::filesystem::perms::owner_all);
    StartAgent();
  }

  void TearDown() override {
    if (browser_) {
      // The page ran under the agent's content policy without a complaint.
      const std::string out = browser_->Output();
      EXPECT_EQ(out.find("\"ev\":\"pageerror\""), std::string::npos) << out;
      EXPECT_EQ(out.find("Content Security Policy"), std::string::npos) << out;
    }
    browser_.reset();
    if (agent_) {
      agent_->Signal(SIGCONT);
      agent_->Signal(SIGTERM);
      if (!agent_->Wait(20s)) agent_->Kill();
    }
  }

  void StartAgent() {
    static int port = 20900;
    if (addr_.empty()) addr_ = "127.0.0.1:" + std::to_string(port++);
    agent_ = pagetest::StartAgent(*server_, {{"AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "1"},
                                             {"TERMINAL_LISTEN_ADDR", addr_},
                                             {"TERMINAL_LOCAL_KEY", pagetest::kLocalKey},
                                             {"TERMINAL_SHELL", "/bin/bash"},
                                             {"HOME", home_->Path()},
                                             {"PATH", home_->Path() + "/bin:/usr/bin:/bin:/usr/sbin:/sbin"}});
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->WaitForLine("terminal bridge listening addr=" + addr_, 10s)) << agent_->Output();
  }

  // Opens the page and waits until its shell has drawn a prompt.
  void OpenPage(int w = 900, int h = 600) {
    std::string skip;
    browser_ = Browser::Start(&skip);
    if (!browser_) GTEST_SKIP() << skip;
    auto r = browser_->Open(PageURL(), w, h);
    ASSERT_TRUE(r.value("ok", false) && r.value("status", 0) == 200) << r.dump();
    ASSERT_TRUE(browser_->Wait(kStateIs + "'connected'").value("ok", false)) << agent_->Output();
    Run("echo ready-$((1+1))", "ready-2");
    auto nav = browser_->Eval("performance.getEntriesByType('navigation')[0].toJSON()");
    std::cout << "page " << nav.value("encodedBodySize", 0) << " bytes, loaded in "
              << nav.value("loadEventEnd", 0.0) << " ms\n";
  }

  std::string PageURL() const { return "http://" + addr_ + "/terminal?key=" + pagetest::kLocalKey; }

  // Types a command with real key events and waits for a row reading `row`.
  void Run(const std::string& command, const std::string& row, int ms = 20000) {
    browser_->Type(command);
    browser_->Press("Enter");
    ASSERT_TRUE(browser_->WaitRow(row, ms)) << "no row " << row << " after " << command << ":\n" << browser_->Screen();
  }

  std::string Artifact(const std::string& name) const {
    const std::string dir = std::string(AGENT_SOURCE_DIR) + "/test-artifacts";
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
  }

  std::unique_ptr<support::DevServer> server_;
  std::unique_ptr<support::TempDir> home_;
  std::unique_ptr<support::Process> agent_;
  std::unique_ptr<Browser> browser_;
  std::string addr_;
};

TEST_F(LocalPageTest, DrawsColoursCursorAddressingAndSnapshots) {
  OpenPage();
  // The page's socket carries the key of the page's own address.
  EXPECT_EQ(browser_->Eval("pageTest.sockets[0]").get<std::string>(),
            "ws://" + addr_ + "/terminal/local/connect?slot=1&key=" + pagetest::kLocalKey);

  Run("printf 'A\\e[31mRED\\e[0m \\e[1;32mGRN\\e[0m\\n'", "ARED GRN");
  auto at = browser_->Eval("pageTest.find('ARED GRN')");
  ASSERT_TRUE(at.is_object()) << browser_->Screen();
  const int y = at["y"], x = at["x"];
  auto cell = [&](int dx) { return browser_->Eval("pageTest.cell(" + std::to_string(y) + "," + std::to_string(x + dx) + ")"); };
  auto a = cell(0), r = cell(1), g = cell(5);
  EXPECT_TRUE(a["fgDefault"].get<bool>()) << a.dump();
  EXPECT_EQ(r["chars"], "R");
  EXPECT_TRUE(r["fgPalette"].get<bool>()) << r.dump();
  EXPECT_EQ(r["fg"], 1) << r.dump();
  EXPECT_EQ(g["chars"], "G");
  EXPECT_EQ(g["fg"], 2) << g.dump();
  EXPECT_TRUE(g["bold"].get<bool>()) << g.dump();

  // Cursor addressing: row 5, column 10 of the screen (1-based) is cell (4, 9).
  browser_->Type("printf '\\e[2J\\e[5;10HX'; read -r _");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->Wait("pageTest.cell(4, 9).chars === 'X'").value("ok", false)) << browser_->Screen();
  EXPECT_EQ(browser_->Eval("pageTest.row(4)"), "         X");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->WaitPrompt()) << browser_->Screen();

  // A snapshot replaces the screen rather than adding to it.
  browser_->Eval("onMessage({ data: JSON.stringify({ type: 'output', text: 'SNAP-ONLY', snapshot: true }) })");
  EXPECT_EQ(browser_->Eval("pageTest.rows().filter((r) => r !== '').join('|')"), "SNAP-ONLY");
}

// A new slot's shell draws its first prompt before anybody is attached; the
// first viewer must see it without pressing a key, on a fresh slot as on the
// first one.
TEST_F(LocalPageTest, FirstPromptOfANewSlotShowsWithoutAKey) {
  std::string skip;
  browser_ = Browser::Start(&skip);
  if (!browser_) GTEST_SKIP() << skip;
  auto r = browser_->Open(PageURL());
  ASSERT_TRUE(r.value("ok", false) && r.value("status", 0) == 200) << r.dump();
  ASSERT_TRUE(browser_->Wait(kStateIs + "'connected'").value("ok", false)) << agent_->Output();
  EXPECT_TRUE(browser_->WaitPrompt(10000)) << browser_->Screen();
  // Leave slot 1 busy, so that its prompt cannot pass for the next slot's.
  browser_->Type("sleep 100");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->Wait("!pageTest.atPrompt()").value("ok", false)) << browser_->Screen();

  browser_->Eval("document.getElementById('task').value = '4'");
  browser_->Click("#connect");
  ASSERT_TRUE(browser_->Wait("pageTest.sockets.length >= 2 && pageTest.sockets[pageTest.sockets.length - 1].includes('slot=4')")
                  .value("ok", false));
  ASSERT_TRUE(browser_->Wait(kStateIs + "'connected'").value("ok", false)) << agent_->Output();
  EXPECT_TRUE(browser_->WaitPrompt(10000)) << browser_->Screen();
}

TEST_F(LocalPageTest, KeysReachTheShellAsTerminalBytes) {
  OpenPage();
  // Ctrl-C interrupts a running command: the prompt comes back at once.
  Run("echo started-$((2*3)); sleep 100", "started-6");
  browser_->Press("Control+C");
  ASSERT_TRUE(browser_->WaitPrompt()) << browser_->Screen();
  Run("echo back-$((6*7))", "back-42");
  // Tab completes a unique command prefix; Backspace deletes (as DEL).
  browser_->Type("zqpage");
  browser_->Press("Tab");
  ASSERT_TRUE(browser_->Wait("pageTest.rows().some((r) => r.endsWith('zqpagecmd'))").value("ok", false))
      << browser_->Screen();
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->WaitRow("ran-42")) << browser_->Screen();
  browser_->Type("echo abX");
  browser_->Press("Backspace");
  Run("c", "abc");
  // Arrow up recalls the last command; Escape is passed on too (readline's
  // Escape then "." inserts the last argument).
  browser_->Press("ArrowUp");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->Wait("pageTest.rows().filter((r) => r === 'abc').length === 2").value("ok", false))
      << browser_->Screen();
  browser_->Type("echo esc-");
  browser_->Press("Escape");
  browser_->Type(".");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->WaitRow("esc-abc")) << browser_->Screen();

  // The browser's paste reaches the shell; Ctrl+C with a selection copies it
  // and sends nothing.
  browser_->Eval("navigator.clipboard.writeText('echo pasted-$((9*9))')");
  browser_->Press("Control+V");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->WaitRow("pasted-81")) << browser_->Screen();
  ASSERT_TRUE(browser_->WaitPrompt()) << browser_->Screen();
  const int64_t sentBefore = browser_->Eval("pageTest.sent.length").get<int64_t>();
  browser_->Eval("term.selectAll()");
  browser_->Press("Control+C");
  EXPECT_NE(browser_->Eval("navigator.clipboard.readText()").get<std::string>().find("pasted-81"), std::string::npos);
  EXPECT_EQ(browser_->Eval("pageTest.messages().slice(" + std::to_string(sentBefore) +
                           ").filter((m) => m && m.type === 'input').length"),
            0);
  browser_->Eval("term.clearSelection()");

  auto inputs = browser_->Eval(
      "pageTest.messages().filter((m) => m && m.type === 'input').map((m) => m.text).join('')").get<std::string>();
  EXPECT_NE(inputs.find('\x03'), std::string::npos);
  EXPECT_NE(inputs.find('\t'), std::string::npos);
  EXPECT_NE(inputs.find('\x7f'), std::string::npos);
  EXPECT_NE(inputs.find("\x1b[A"), std::string::npos);
}

TEST_F(LocalPageTest, FloodOfOutputEndsOnItsLastLineWithBoundedMemory) {
  OpenPage();
  const int64_t heapBefore = browser_->Heap();
  Run("seq 1 200000", "200000", 180000);
  const int64_t heapAfter = browser_->Heap();
  const int64_t lines = browser_->Eval("term.buffer.active.length").get<int64_t>();
  const int64_t screenRows = browser_->Eval("term.rows").get<int64_t>();
  EXPECT_LE(lines, screenRows + 5000) << "scrollback not bounded";
  // The oldest lines went; the newest stayed.
  EXPECT_GT(std::stoi(browser_->Eval("term.buffer.active.getLine(0).translateToString(true)").get<std::string>()),
            190000);
  // The page keeps the bounded scrollback and nothing else of the output: far
  // less than the 1.3 MB printed, let alone one copy per message.
  EXPECT_LT(heapAfter - heapBefore, 32 << 20) << "heap " << heapBefore << " -> " << heapAfter;
  std::cout << "page heap " << heapBefore << " -> " << heapAfter << " bytes, " << lines << " lines kept\n";
  Run("echo after-$((3*3))", "after-9");
}

TEST_F(LocalPageTest, ReconnectsByItselfWithBackOffWhenTheAgentReturns) {
  OpenPage();
  // Every status the page shows, in order.
  browser_->Eval(
      "window.statusSeen = []; new MutationObserver(() => statusSeen.push(document.getElementById('status').textContent))"
      ".observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true })");
  agent_->Signal(SIGTERM);
  ASSERT_TRUE(agent_->Wait(20s));
  // The page says it will retry, waiting longer each time.
  ASSERT_TRUE(browser_->Wait("statusSeen.includes('已断开 · 4 秒后重连')", 30000).value("ok", false))
      << browser_->Eval("statusSeen").dump();
  auto seen = browser_->Eval("statusSeen.filter((s) => s.startsWith('已断开'))");
  EXPECT_EQ(seen, nlohmann::json::parse(R"(["已断开 · 1 秒后重连", "已断开 · 2 秒后重连", "已断开 · 4 秒后重连"])"))
      << browser_->Eval("statusSeen").dump();
  // Between the retries it tries to connect.
  EXPECT_NE(browser_->Eval("statusSeen").dump().find("连接中"), std::string::npos);
  EXPECT_EQ(browser_->Eval("document.getElementById('status-dot').title"),
            "disconnected; reconnecting in 4 s");
  // The connect button tries at once and starts the back-off over.
  const int shown = browser_->Eval("statusSeen.length").get<int>();
  browser_->Click("#connect");
  const std::string after = "statusSeen.slice(" + std::to_string(shown) + ")";
  ASSERT_TRUE(browser_->Wait(after + ".includes('已断开 · 1 秒后重连')", 20000).value("ok", false))
      << browser_->Eval("statusSeen").dump();
  EXPECT_EQ(browser_->Eval(after + "[0]"), "连接中") << browser_->Eval("statusSeen").dump();
  StartAgent();
  ASSERT_TRUE(browser_->Wait(kStateIs + "'connected'", 30000).value("ok", false))
      << browser_->Eval("document.getElementById('status').textContent");
  Run("echo again-$((5*5))", "again-25");
  // The new connection sent its size again and kept the key.
  EXPECT_EQ(browser_->Eval("pageTest.sockets.every((u) => u.endsWith('&key=' + " + JS(pagetest::kLocalKey) + "))"), true);
}

TEST_F(LocalPageTest, StatusTurnsStalledWhileTheAgentIsFrozen) {
  OpenPage();
  EXPECT_EQ(browser_->Eval("document.getElementById('status-dot').title"), "connected");
  ASSERT_TRUE(agent_->Signal(SIGSTOP));
  // A ping every 10 s, stalled when its pong is 5 s late.
  auto stalled = browser_->Wait(kStateIs + "'stalled'", 40000);
  agent_->Signal(SIGCONT);
  ASSERT_TRUE(stalled.value("ok", false)) << browser_->Eval("document.getElementById('status').textContent");
  ASSERT_TRUE(browser_->Wait(kStateIs + "'connected'", 20000).value("ok", false))
      << browser_->Eval("document.getElementById('status').textContent");
  EXPECT_EQ(browser_->Eval("document.getElementById('status').textContent"), "已连接");
  Run("echo alive-$((4*4))", "alive-16");
}

TEST_F(LocalPageTest, FullScreenProgramsScreenshots) {
  OpenPage(1000, 640);
  Run("cd / && clear && ls --color && echo listed-$((1+2))", "listed-3");
  auto at = browser_->Eval("pageTest.find('usr')");
  ASSERT_TRUE(at.is_object()) << browser_->Screen();
  auto usr = browser_->Eval("pageTest.cell(" + std::to_string(at["y"].get<int>()) + "," + std::to_string(at["x"].get<int>()) + ")");
  EXPECT_FALSE(usr["fgDefault"].get<bool>()) << "ls drew a directory uncoloured: " << usr.dump();
  EXPECT_TRUE(browser_->Shot(Artifact("page_ls_color.png")));

  browser_->Type("top -d 1");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->Wait("pageTest.rows().some((r) => r.includes('PID') && r.includes('COMMAND'))").value("ok", false))
      << browser_->Screen();
  EXPECT_TRUE(browser_->Shot(Artifact("page_top.png")));
  browser_->Type("q");
  ASSERT_TRUE(browser_->WaitPrompt()) << browser_->Screen();
  Run("clear; echo after-top", "after-top");

  const std::string file = home_->Path() + "/notes.txt";
  std::ofstream(file) << "first line of the file\nsecond line\n";
  browser_->Type("vi " + file);
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->Wait("pageTest.row(0) === 'first line of the file' && pageTest.rows().includes('~')").value("ok", false))
      << browser_->Screen();
  browser_->Type("Otyped in vi");
  browser_->Press("Escape");
  ASSERT_TRUE(browser_->Wait("pageTest.row(0) === 'typed in vi' && !pageTest.screen().includes('^[')").value("ok", false))
      << browser_->Screen();
  EXPECT_TRUE(browser_->Shot(Artifact("page_vi.png")));
  browser_->Type(":wq");
  browser_->Press("Enter");
  ASSERT_TRUE(browser_->WaitPrompt()) << browser_->Screen();
  // vi drew on the alternate screen: the shell's screen is back as it was.
  ASSERT_TRUE(browser_->Wait("pageTest.rows().some((r) => r.endsWith(" + JS(" vi " + file) + "))").value("ok", false))
      << browser_->Screen();
  EXPECT_EQ(browser_->Eval("pageTest.rows().includes('after-top')"), true) << browser_->Screen();
  Run("head -n 1 " + file, "typed in vi");
}

}  // namespace

int main(int argc, char** argv) {
  pagetest::NetworkSkipReason() = pagetest::EnterLoopbackNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
