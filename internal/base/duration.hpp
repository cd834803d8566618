// Duration texts in the compact notation used in settings and log lines
// ("300ms", "1.5s", "2m30s", "1h0m0s"), and the %q quoting of texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"
#include "internal/base/strings.hpp"  // Quote

namespace base {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional fraction and
// a unit (ns, us, µs, ms, s, m, h; case-sensitive). "0" alone is accepted.
Result<Duration> ParseDuration(std::string_view text);

// The compact form: 0s, 1µs, 500ms, 1.5s, 2s, 1m0s, 1h0m0s.
std::string FormatDuration(Duration d);


}  // namespace base
