#include "internal/base/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(ParseDuration, AcceptsTheGrammar) {
  const ParseCase cases[] = {
      // the lone zero needs no unit, with or without a sign
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"0.0s", 0ns},
      // units, all case-sensitive
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // U+00B5 micro sign
      {"12\xCE\xBCs", 12us},  // U+03BC greek mu
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      // signs
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"-1.5s", -1500ms},
      // fractions
      {".5s", 500ms},
      {"5.s", 5s},
      {"5.6s", 5600ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"1.5h", 90min},
      {"0.5m", 30s},
      {"1.5us", 1500ns},
      {"1.000000001s", 1000000001ns},
      {"0.0000000001s", 0ns},  // below a nanosecond
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // sequences, in any unit order
      {"2m30s", 150s},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"1s1s", 2s},
      // large values up to the limits of a signed 64-bit nanosecond count
      {"52763797000ns", 52763797000ns},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"2562047h47m16.854775807s", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got.value().count(), c.want.count());
  }
}

TEST(ParseDuration, RejectsMalformedAndOverflowingTexts) {
  const char* cases[] = {
      "",
      "1",     // a number needs a unit
      "1.",
      "+",
      "-",
      ".",
      "-.",
      ".s",
      "+.s",
      "s",
      "1x",
      "1S",    // units are case-sensitive
      "1H",
      "1Ms",
      "1d",
      "1 s",
      " 1s",
      "1s ",
      "1.5.5s",
      "1s-2s",
      "--1s",
      "+-1s",
      "00",
      "\x85\x85",
      "\xff" "ff",
      "hello \xff" "ff world",
      "\xEF\xBF\xBD",  // U+FFFD
      // overflow
      "9223372036854775808ns",
      "9223372036854775810ns",
      "-9223372036854775809ns",
      "9223372036854776us",
      "3000000h",
      "2562048h",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "99999999999999999999999s",
      "184467440737095516160ns",
      // each part fits, the sum does not (and must not wrap round to a small value)
      "9223372036854775807ns1ns",
      "9223372036854775808ns9223372036854775808ns",
      "-9223372036854775808ns9223372036854775808ns",
      "2562047h2562047h2562047h2562047h",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto got = base::ParseDuration(text);
    EXPECT_FALSE(got.ok()) << "parsed as " << got.value().count() << "ns";
    EXPECT_EQ(got.value().count(), 0);
  }
}

TEST(ParseDuration, ErrorTextsNameTheProblem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"2m1S", "time: unknown unit \"S\" in duration \"2m1S\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1\xff", "time: unknown unit \"\\xff\" in duration \"1\\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ParseDuration(c.text).error().Message(), c.message);
  }
}

struct FormatCase {
  Duration d;
  const char* want;
};

TEST(FormatDuration, UsesTheCompactForm) {
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1001ns, "1.001\xC2\xB5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {3300ms, "3.3s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {26h + 3min + 4s + 5ns, "26h3m4.000000005s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {-1500ms, "-1.5s"},
      {-1h, "-1h0m0s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  std::mt19937_64 rng(12345);
  std::vector<int64_t> values = {0, 1, -1, kMax, kMin, kMin + 1, 1000, 999999, 1000000, 59999999999};
  for (int i = 0; i < 5000; i++) {
    // Spread over all magnitudes, not just huge values.
    int shift = static_cast<int>(rng() % 64);
    values.push_back(static_cast<int64_t>(rng() >> shift) * ((rng() & 1) ? 1 : -1));
  }
  for (int64_t v : values) {
    std::string text = base::FormatDuration(Duration(v));
    auto back = base::ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    ASSERT_EQ(back.value().count(), v) << text;
  }
}

TEST(Quote, EscapesControlsAndInvalidBytesAndKeepsPrintableText) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // bytes that are not valid UTF-8, one escape per byte
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},            // truncated é
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},    // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe6\x97", R"("\xe6\x97")"},   // two of three bytes
      {"ok\xe6\x97\xa5\xe6", "\"ok\xe6\x97\xa5\\xe6\""},
      // printable non-ASCII stays as it is
      {"\xc3\xa9", "\"\xc3\xa9\""},                          // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // 😀
      {"\xc2\xb5s", "\"\xc2\xb5s\""},                        // µs
      // non-printable characters are escaped by code point
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\x85", R"("\u0085")"},      // next line (C1 control)
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Quote(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
