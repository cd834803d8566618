#include "internal/pty/windows_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pty {
namespace {

// What the console gets for `writes`, fed in order as one session does.
std::string normalized(const std::vector<std::string>& writes) {
  bool afterCR = false;
  std::string out;
  for (const std::string& w : writes) out += normalizeWindowsPTYInput(w, afterCR);
  return out;
}

TEST(WindowsInput, EveryLineEndIsOneCR) {
  const struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"typed Enter", {"dir\r"}, "dir\r"},
      {"CR LF", {"dir\r\n"}, "dir\r"},
      {"lone LF", {"dir\n"}, "dir\r"},
      {"pasted lines with mixed ends", {"a\rb\r\nc\nd"}, "a\rb\rc\rd"},
      {"blank lines stay: two CRs", {"\r\r"}, "\r\r"},
      {"blank lines stay: two LFs", {"\n\n"}, "\r\r"},
      {"blank lines stay: two CR LFs", {"\r\n\r\n"}, "\r\r"},
      {"LF then CR is two line ends", {"\n\r"}, "\r\r"},
      {"CR LF split between writes", {"echo 1\r", "\necho 2\r"}, "echo 1\recho 2\r"},
      {"an empty write keeps the CR pending", {"x\r", "", "\ny"}, "x\ry"},
      {"key by key", {"l", "s", "\r", "\n", "\r"}, "ls\r\r"},
      {"an LF after other text is its own line end", {"x\r", "y", "\n"}, "x\ry\r"},
      {"a CR write then a CR LF write", {"\r", "\r\n"}, "\r\r"},
      {"no line end", {"no line end"}, "no line end"},
      {"nothing", {""}, ""},
      {"control keys, escapes and UTF-8 pass",
       {"\x03\x1b[A\t\x7f\xe4\xbd\xa0\xe5\xa5\xbd\r"},
       "\x03\x1b[A\t\x7f\xe4\xbd\xa0\xe5\xa5\xbd\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalized(c.writes), c.want);
  }
}

// However a client's text is cut into writes, the console gets the same keys.
TEST(WindowsInput, CutsBetweenWritesChangeNothing) {
  const std::string text = "cd \\\r\ndir\n\necho \xe4\xbd\xa0\r\r\nexit\n";
  const std::string want = normalized({text});
  ASSERT_EQ(want, "cd \\\rdir\r\recho \xe4\xbd\xa0\r\rexit\r");
  for (size_t i = 0; i <= text.size(); i++) {
    for (size_t j = i; j <= text.size(); j++) {
      EXPECT_EQ(normalized({text.substr(0, i), text.substr(i, j - i), text.substr(j)}), want)
          << "cuts at " << i << "," << j;
    }
  }
}

TEST(ConsoleDimension, LowSixteenBits) {
  EXPECT_EQ(consoleDimension(120), 120);
  EXPECT_EQ(consoleDimension(0x10000 + 40), 40);
  EXPECT_EQ(consoleDimension(0xFFFF), -1);
}

TEST(Utf16FromUTF8, Conversion) {
  auto r = utf16FromUTF8("a\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00}));

  auto bad = utf16FromUTF8("x\xFFy");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, (std::u16string{u'x', 0xFFFD, u'y'}));

  auto zero = utf16FromUTF8(std::string("cmd\0.exe", 8));
  EXPECT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Message(), "invalid argument");
}

}  // namespace
}  // namespace pty
