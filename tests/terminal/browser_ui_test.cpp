// The loopback browser page as built: its fixed parts, the embedded emulator,
// and what a strict content policy needs of it. The page running in Chromium
// against the agent is tested in tests/system/page_local_test.cpp.
#include "internal/terminal/browser_ui.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/terminal/browser_assets.hpp"

namespace terminal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// The page without the third-party files: what this project writes itself.
std::string ownParts(std::string page) {
  for (std::string_view asset : {assets::kXtermScript, assets::kFitScript, assets::kXtermStyle}) {
    size_t at = page.find(asset);
    if (at != std::string::npos) page.erase(at, asset.size());
  }
  return page;
}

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
           "<span id=\"status-dot\" data-state=\"idle\" title=\"not connected\"></span>",
           "<div id=\"terminal\" tabindex=\"0\"></div>",
           "background: #050805;",
           "color: #dce8d8;",
           "ui-monospace, SFMono-Regular, Consolas, monospace",
           "color: #f7c84b;",
           "<script>\nconst connectPath = `/terminal/local/connect`;\n",
       }) {
    EXPECT_THAT(page, HasSubstr(part));
  }
  EXPECT_EQ(LocalBrowserTerminalHTML(""), page);
  EXPECT_THAT(LocalBrowserTerminalHTML("/a&b'c<d>e\"f"),
              HasSubstr("const connectPath = `/a&amp;b&#39;c&lt;d&gt;e&#34;f`;"));
}

// The emulator travels inside the page, whole, and cannot end its element early.
TEST(BrowserPage, EmbedsTheEmulatorInline) {
  std::string page = LocalBrowserTerminalHTML("");
  EXPECT_GT(assets::kXtermScript.size(), 100000u);
  EXPECT_THAT(assets::kXtermScript, HasSubstr("Terminal"));
  EXPECT_THAT(assets::kFitScript, HasSubstr("FitAddon"));
  EXPECT_THAT(assets::kXtermStyle, HasSubstr(".xterm"));
  EXPECT_THAT(page, HasSubstr("<style>\n" + std::string(assets::kXtermStyle) + "</style>"));
  EXPECT_THAT(page, HasSubstr("<script>\n" + std::string(assets::kXtermScript) + "\n</script>"));
  EXPECT_THAT(page, HasSubstr("<script>\n" + std::string(assets::kFitScript) + "\n</script>"));
  EXPECT_EQ(count(page, "<script"), 3u);
  EXPECT_EQ(count(page, "</script>"), 3u);
  EXPECT_EQ(count(page, "</style>"), 2u);
  EXPECT_THAT(page, Not(HasSubstr("sourceMappingURL")));
}

// A content policy of default-src 'none' with hashed inline scripts leaves no
// room for loads from elsewhere, inline handlers or code built from text.
TEST(BrowserPage, OwnPartsNeedNothingAStrictPolicyForbids) {
  std::string own = ownParts(LocalBrowserTerminalHTML(""));
  ASSERT_LT(own.size(), 20000u);
  EXPECT_THAT(own, Not(HasSubstr("src=")));
  EXPECT_THAT(own, Not(HasSubstr("href=")));
  EXPECT_THAT(own, Not(HasSubstr("http://")));
  EXPECT_THAT(own, Not(HasSubstr("https://")));
  EXPECT_THAT(own, Not(HasSubstr("eval(")));
  EXPECT_THAT(own, Not(HasSubstr("Function(")));
  EXPECT_FALSE(std::regex_search(own, std::regex(R"(<[^>]*\son[a-z]+=)"))) << "inline event handler";
  EXPECT_FALSE(std::regex_search(own, std::regex(R"(<[^>]*\sstyle=)"))) << "inline style attribute";
}

}  // namespace
}  // namespace terminal
