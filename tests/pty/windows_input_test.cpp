#include "internal/pty/windows_input.hpp"

#include <gtest/gtest.h>

namespace pty {
namespace {

TEST(NormalizeWindowsPTYInput, LineEndings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ls\r", "ls\r\n"},
      {"ls\r\n", "ls\r\n"},
      {"ls\n", "ls\n"},
      {"a\rb\r\nc\r", "a\r\nb\r\nc\r\n"},
      {"\r\r", "\r\n\r\n"},
      {"", ""},
      {"no line end", "no line end"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeWindowsPTYInput(c.in), c.want);
  // Each write is normalised alone: a CR at the end is completed even if the next write starts with LF.
  EXPECT_EQ(normalizeWindowsPTYInput("x\r") + normalizeWindowsPTYInput("\ny"), "x\r\n\ny");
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
