// The loopback browser page: its fixed parts, and the page itself driven in
// headless Chromium against a running server with a real shell.
#include "internal/terminal/browser_ui.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/terminal/server.hpp"
#include "internal/terminal/session_registry.hpp"
#include "tests/support/process.hpp"

namespace terminal {
namespace {

using ::testing::HasSubstr;

TEST(BrowserPage, FixedPartsAndEscapedConnectPath) {
  std::string page = LocalBrowserTerminalHTML("/terminal/local/connect");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\">", 0), 0u);
  for (const char* part : {
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Talvek Terminal</title>",
           "<option value=\"1\" selected>codex</option>",
           "<option value=\"2\">ssh</option>",
           "<option value=\"3\">shell</option>",
           "<option value=\"4\">claude</option>",
           "<option value=\"5\">other</option>",
           "<button id=\"connect\" type=\"button\">连接</button>",
           "<button id=\"clear\" type=\"button\">清空</button>",
           "<span id=\"status\">未连接</span>",
           "<div id=\"terminal\" tabindex=\"0\"><span id=\"cursor\"></span></div>",
           "background: #050805;",
           "color: #dce8d8;",
           "ui-monospace, SFMono-Regular, Consolas, monospace",
           "color: #f7c84b;",
           "<script>\nconst connectPath = `/terminal/local/connect`;\n",
       }) {
    EXPECT_THAT(page, HasSubstr(part));
  }
  // Nothing is loaded from elsewhere.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("src=")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("href=")));

  EXPECT_EQ(LocalBrowserTerminalHTML(""), page);
  EXPECT_THAT(LocalBrowserTerminalHTML("/a&b'c<d>e\"f"),
              HasSubstr("const connectPath = `/a&amp;b&#39;c&lt;d&gt;e&#34;f`;"));
}

TEST(BrowserPage, TypesIntoARealShellInHeadlessChromium) {
  const std::string top = AGENT_SOURCE_DIR;
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(top + "/tools/node_modules/playwright-core")) {
    GTEST_SKIP() << "chromium or playwright-core missing (scripts/install-deps.sh installs both)";
  }
  ::setenv("TERMINAL_SHELL", "/bin/sh", 1);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.EnableLocalBrowser = true;
  cfg.SessionRegistry = NewSessionRegistry();
  cfg.Auth = [](const AuthRequest&) { return base::NewError("no remote clients here"); };
  auto server = NewServer(cfg);
  ASSERT_FALSE(server->Listen());
  std::thread serving([&] { (void)server->Serve(); });

  std::filesystem::create_directories(top + "/test-artifacts");
  const std::string shot = top + "/test-artifacts/terminal_browser_page.png";
  std::filesystem::remove(shot);
  support::ProcessOptions opts;
  opts.argv = {"node", top + "/tests/terminal/clients/page_test.js", "http://" + server->BoundAddr(), shot};
  opts.setEnv["AGENT_SOURCE_DIR"] = top;
  std::string err;
  auto node = support::Process::Start(opts, &err);
  ASSERT_TRUE(node) << err;
  auto status = node->Wait(std::chrono::seconds(120));
  std::string output = node->Output();
  server->Shutdown();
  serving.join();
  ASSERT_TRUE(status) << "page test did not finish:\n" << output;
  EXPECT_TRUE(status->Success()) << status->Text() << "\n" << output;
  EXPECT_THAT(output, HasSubstr("PASS"));
  EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace terminal
