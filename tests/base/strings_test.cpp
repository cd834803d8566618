// The text helpers that HTTP parsing and settings lean on. TrimSpace, ToLower,
// Quote and ParseInt64 have their tables beside their first users (env and
// duration tests); these are the rest.
#include "internal/base/strings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(Strings, EqualFoldFoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Upgrade", "uPGRADE", true},
      {"websocket", "WebSocket", true},
      {"HTTP://", "http://", true},
      {"abc", "abcd", false},  // a prefix is not equal
      {"abcd", "abc", false},
      // '@' and '`' sit next to 'A'..'Z' and 'a'..'z'; a fold by bit trick mixes them.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes of non-ASCII letters stay as they are whatever the locale says
      // (É and é in Latin-1 and as UTF-8 sequences).
      {"\xc9", "\xe9", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"\xc3\x89t", "\xc3\x89T", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EqualFold(c.a, c.b), c.want) << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
  }
}

TEST(Strings, HexDigitValueAndAllDigits) {
  struct Hex {
    char c;
    int want;
  } hex[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      // Neighbours of each range.
      {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& h : hex) EXPECT_EQ(base::HexDigitValue(h.c), h.want) << testing::PrintToString(h.c);

  struct Digits {
    std::string s;
    bool want;
  } digits[] = {
      {"", true}, {"0", true}, {"0123456789", true}, {"12a", false}, {"-1", false}, {"+1", false},
      {" 1", false}, {"1/", false}, {std::string("1\0", 2), false},
  };
  for (const auto& d : digits) EXPECT_EQ(base::AllDigits(d.s), d.want) << testing::PrintToString(d.s);
}

TEST(Strings, ParseUint64KeepsToItsBound) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    uint64_t max;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", 65535, true, 0},
      {"80", 65535, true, 80},
      {"00080", 65535, true, 80},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"99999", 65535, false, 0},
      {"9", 5, false, 0},  // one digit above a bound under ten
      {"5", 5, true, 5},
      {"0", 0, true, 0},
      {"1", 0, false, 0},
      {"18446744073709551615", kU64Max, true, kU64Max},
      {"18446744073709551616", kU64Max, false, 0},  // wraps to 0 without the check
      {"36893488147419103232", kU64Max, false, 0},  // wraps exactly to 2^64 * 2
      {"", 65535, false, 0},
      {"+1", 65535, false, 0},
      {"-1", 65535, false, 0},
      {" 1", 65535, false, 0},
      {"1 ", 65535, false, 0},
      {"0x10", 65535, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t got = 777;
    EXPECT_EQ(base::ParseUint64(c.text, c.max, got), c.ok) << c.text << " max " << c.max;
    EXPECT_EQ(got, c.ok ? c.want : 777) << c.text << " max " << c.max;
  }
}

}  // namespace
