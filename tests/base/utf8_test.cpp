#include "internal/base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Utf8, DecodeRuneAcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    size_t width;  // 0: invalid
    uint32_t rune;
  } cases[] = {
      {"A", 1, 'A'},
      {std::string("\0", 1), 1, 0},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe6\x97\xa5", 3, 0x65E5},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc3\xa9\xff", 2, 0xE9},  // only the first rune is read
      // invalid
      {"", 0, 0},
      {"\x80", 0, 0},         // lone continuation byte
      {"\xbf", 0, 0},
      {"\xc0\x80", 0, 0},     // overlong NUL
      {"\xc1\xbf", 0, 0},     // overlong
      {"\xe0\x9f\xbf", 0, 0}, // overlong three-byte
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte
      {"\xed\xa0\x80", 0, 0}, // surrogate D800
      {"\xed\xbf\xbf", 0, 0}, // surrogate DFFF
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},         // truncated
      {"\xe6\x97", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3(", 0, 0},        // bad continuation
      {"\xe6(\xa5", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    uint32_t rune = 0xDEAD;
    EXPECT_EQ(base::DecodeRune(c.bytes, rune), c.width);
    if (c.width > 0) {
      EXPECT_EQ(rune, c.rune);
    }
    EXPECT_EQ(base::IsValidUTF8(c.bytes), c.width == c.bytes.size() && (c.width > 0 || c.bytes.empty()));
  }
}

TEST(Utf8, AppendRuneRoundTripsEveryScalarValue) {
  // Plain checks in the loop (a million runes); the first failure is reported.
  auto check = [](uint32_t r) -> std::string {
    std::string s;
    base::AppendRune(s, r);
    uint32_t back = 0;
    if (base::DecodeRune(s, back) != s.size() || back != r) return "does not decode back";
    // Every proper prefix of a multi-byte sequence is incomplete, never invalid.
    for (size_t n = 1; n < s.size(); n++) {
      if (!base::IsIncompleteRunePrefix(std::string_view(s).substr(0, n))) return "prefix not incomplete";
    }
    if (base::IsIncompleteRunePrefix(s)) return "whole sequence called incomplete";
    return "";
  };
  for (uint32_t r = 0; r <= 0x10FFFF; r++) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string problem = check(r);
    ASSERT_TRUE(problem.empty()) << "U+" << std::hex << r << ": " << problem;
  }
}

TEST(Utf8, IncompletePrefixRejectsBytesThatCanNeverComplete) {
  const char* cases[] = {"", "a", "\x80", "\xc0", "\xc1", "\xe0\x80", "\xed\xa0", "\xf0\x80", "\xf4\x90", "\xf5", "\xff", "\xe6(", "\xc3\xa9"};
  for (const char* c : cases) EXPECT_FALSE(base::IsIncompleteRunePrefix(c)) << testing::PrintToString(std::string(c));
}

TEST(Utf8, ToValidUTF8ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe6\x97", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
  };
  for (const auto& c : cases) {
    std::string got = base::ToValidUTF8(c.in);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(base::IsValidUTF8(got));
  }
}

TEST(Utf8, PrintableRunes) {
  const uint32_t printable[] = {' ', 'a', '~', 0xA1, 0xE9, 0x65E5, 0x1F600, 0x20AC};
  const uint32_t hidden[] = {0, 0x1F, 0x7F, 0x80, 0x9F, 0xA0, 0xAD, 0x2028, 0x2029, 0x200B, 0x3000, 0xFEFF,
                             0xD800, 0xE000, 0xFFFE, 0xFFFF, 0x10FFFF, 0x110000};
  for (uint32_t r : printable) EXPECT_TRUE(base::IsPrintableRune(r)) << std::hex << r;
  for (uint32_t r : hidden) EXPECT_FALSE(base::IsPrintableRune(r)) << std::hex << r;
}

}  // namespace
