#include "internal/base/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr const char* kVar = "BASE_ENV_TEST_VALUE";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Sets (or, with nullopt, unsets) the test variable for the scope of one case.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::optional<std::string>& value) {
    if (value) {
      setenv(kVar, value->c_str(), 1);
    } else {
      unsetenv(kVar);
    }
  }
  ~ScopedEnv() { unsetenv(kVar); }
};

std::string show(const std::optional<std::string>& v) { return v ? testing::PrintToString(*v) : "<unset>"; }

TEST(Env, OrDefaultTakesTheRawValue) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {" ", " "},  // blanks are part of the value
      {" https://x.example/ ", " https://x.example/ "},
      {"value", "value"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(base::envOrDefault(kVar, "fallback"), c.want) << show(c.value);
  }
}

TEST(Env, BoolReaders) {
  struct Case {
    std::optional<std::string> value;
    bool defaultFalse;  // envBoolOrDefaultFalse
    bool defaultTrue;   // envBoolOrDefaultTrue
  } cases[] = {
      {std::nullopt, false, true},
      {"", false, true},
      {"   ", false, true},
      {"1", true, true},
      {"on", true, true},
      {"yes", true, true},
      {"true", true, true},
      {"TRUE", true, true},
      {" Yes ", true, true},
      {"\tOn\n", true, true},
      {"0", false, false},
      {"no", false, false},
      {"off", false, false},
      {"false", false, false},
      {" OFF ", false, false},
      {"FaLsE", false, false},
      {"\r\nNo\t", false, false},
      {"disabled", false, true},
      {"enabled", false, true},
      {"nope", false, true},
      {"y", false, true},
      {"n", false, true},
      {"t", false, true},
      {"2", false, true},
      {"-1", false, true},
      {"00", false, true},
      {"truee", false, true},
      {"o n", false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(base::envBoolOrDefaultFalse(kVar), c.defaultFalse) << show(c.value);
    EXPECT_EQ(base::envBoolOrDefaultTrue(kVar), c.defaultTrue) << show(c.value);
  }
}

TEST(Env, DurationReader) {
  const Duration fallback = 2s;
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"  ", fallback},
      // a bare whole number means seconds
      {"5", 5s},
      {"+7", 7s},
      {" 12 ", 12s},
      // duration texts
      {" 750ms ", 750ms},
      {"\t40s\n", 40s},
      {"1.5s", 1500ms},
      {"1h30m", 90min},
      {"1ns", 1ns},
      {"2562047h47m16.854775807s", Duration(kMax)},
      // non-positive or malformed values fall back
      {"0", fallback},
      {"0s", fallback},
      {"-0", fallback},
      {"-3s", fallback},
      {"-7", fallback},
      {"abc", fallback},
      {"2.5", fallback},
      {"1S", fallback},
      {"5 s", fallback},
      {"0x10", fallback},
      {"1e3", fallback},
      // seconds that do not fit in a duration
      {"9223372036", 9223372036s},
      {"9223372037", fallback},
      {"99999999999999999999", fallback},
      {"3000000h", fallback},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(base::envDurationOrDefault(kVar, fallback).count(), c.want.count()) << show(c.value);
  }
}

TEST(Env, IntReader) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 42},
      {"", 42},
      {" ", 42},
      {"1", 1},
      {" 7 ", 7},
      {"\t7\n", 7},
      {"+3", 3},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"0", 42},
      {"-0", 42},
      {"-1", 42},
      {"-9223372036854775808", 42},
      {"9223372036854775808", 42},
      {"99999999999999999999999", 42},
      {"+", 42},
      {"-", 42},
      {"+-3", 42},
      {"12abc", 42},
      {"1.5", 42},
      {"1 000", 42},
      {"0x10", 42},
      {"1e3", 42},
      {"5s", 42},
      {"\xd9\xa3", 42},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    EXPECT_EQ(base::envIntOrDefault(kVar, 42), c.want) << show(c.value);
  }
}

TEST(Env, ParseInt64Limits) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+12", true, 12},
      {"-12", true, -12},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_000", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 777;
    EXPECT_EQ(base::ParseInt64(c.text, got), c.ok) << c.text;
    EXPECT_EQ(got, c.ok ? c.want : 777) << c.text;
  }
}

TEST(Env, TrimSpaceAndToLower) {
  struct Case {
    std::string in, want;
  } trims[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fx y\t ", "x y"},
      {"x", "x"},
      {"\xc2\xa0" "x" "\xe3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xe2\x80\x80x\xc2\x85", "x"},          // en quad, next line
      {"\xc3\xa9", "\xc3\xa9"},                // é is not space
      {"\xc2", "\xc2"},                        // a stray lead byte stays
  };
  for (const auto& c : trims) EXPECT_EQ(base::TrimSpace(c.in), c.want) << testing::PrintToString(c.in);

  EXPECT_EQ(base::ToLower("OFF Yes 1"), "off yes 1");
  EXPECT_EQ(base::ToLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // only ASCII letters change
}

}  // namespace
