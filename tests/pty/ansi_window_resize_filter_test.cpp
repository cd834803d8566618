#include "internal/pty/ansi_window_resize_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pty/constants.hpp"

namespace pty {
namespace {

// What a reader delivers for `pieces`: each filtered piece, then the end of
// stream (the filter's result for nothing new plus its flushed text).
std::string run(ansiWindowResizeFilter& f, const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += f.Filter(std::string_view(p));
  out += f.Filter(std::string_view());
  out += f.Flush();
  return out;
}

TEST(AnsiWindowResizeFilter, SinglePieces) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "hello", "hello"},
      {"request removed and text joined", "ab\x1b[8;40;120tcd", "abcd"},
      {"two requests", "\x1b[8;1;2t-\x1b[8;3;4t", "-"},
      {"one parameter passes", "\x1b[8;40t", "\x1b[8;40t"},
      {"empty first parameter passes", "\x1b[8;;120t", "\x1b[8;;120t"},
      {"empty second parameter passes", "\x1b[8;40;t", "\x1b[8;40;t"},
      {"other final byte passes", "\x1b[8;40;120x", "\x1b[8;40;120x"},
      {"other sequences pass", "\x1b[0m\x1b[2J\x1b[?25h", "\x1b[0m\x1b[2J\x1b[?25h"},
      {"copied ESC does not swallow a later request", "\x1b[8;x\x1b[8;5;6t!", "\x1b[8;x!"},
      {"double ESC", "\x1b\x1b[8;5;6t", "\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ansiWindowResizeFilter f;
    EXPECT_EQ(f.Filter(std::string_view(c.in)), c.want);
    EXPECT_EQ(f.Flush(), "");
  }
}

TEST(AnsiWindowResizeFilter, RequestSplitAnywhereIsRemoved) {
  const std::string in = "ab\x1b[8;40;120tcd";
  for (size_t i = 0; i <= in.size(); i++) {
    for (size_t j = i; j <= in.size(); j++) {
      ansiWindowResizeFilter f;
      std::vector<std::string> pieces = {in.substr(0, i), in.substr(i, j - i), in.substr(j)};
      EXPECT_EQ(run(f, pieces), "abcd") << "cuts at " << i << "," << j;
    }
  }
}

TEST(AnsiWindowResizeFilter, HeldTextIsReleasedWhole) {
  ansiWindowResizeFilter f;
  EXPECT_EQ(f.Filter(std::string_view("x\x1b")), "x");
  EXPECT_EQ(f.Pending(), 1u);
  EXPECT_EQ(f.Filter(std::string_view("[A")), "\x1b[A");

  // Still incomplete when the output ends: delivered unchanged.
  ansiWindowResizeFilter g;
  EXPECT_EQ(run(g, {"p\x1b[8;4"}), "p\x1b[8;4");
}

TEST(AnsiWindowResizeFilter, RvalueOverloadMatches) {
  ansiWindowResizeFilter a, b;
  for (std::string s : {"plain", "x\x1b[8;", "1;2tz", "tail\x1b"}) {
    EXPECT_EQ(a.Filter(std::string(s)), b.Filter(std::string_view(s)));
  }
  EXPECT_EQ(a.Flush(), b.Flush());
}

// ESC [ 8 ; followed by digits without end must not grow the held text
// without bound; everything still comes out, unchanged and in order.
TEST(AnsiWindowResizeFilter, HeldTextIsBounded) {
  ansiWindowResizeFilter f;
  std::string in = "\x1b[8;";
  std::string out = f.Filter(std::string_view(in));
  for (int i = 0; i < 1000; i++) {
    std::string digits(7, static_cast<char>('0' + i % 10));
    in += digits;
    out += f.Filter(std::string_view(digits));
    ASSERT_LE(f.Pending(), kMaxHeldResizeText);
  }
  out += f.Filter(std::string_view(";5t"));
  in += ";5t";
  out += f.Flush();
  EXPECT_EQ(out, in);

  // Within the bound a request split over many pieces is still removed.
  ansiWindowResizeFilter g;
  std::string got;
  for (char c : std::string("<\x1b[8;00000000040;00000000120t>")) got += g.Filter(std::string_view(&c, 1));
  got += g.Flush();
  EXPECT_EQ(got, "<>");
}

}  // namespace
}  // namespace pty
