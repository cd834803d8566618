// Duration texts come from the environment. Any text either parses or gives an
// error with a text; a parsed duration prints in the compact form and that
// form parses back to the same value. Every 64-bit count of nanoseconds also
// round-trips, the extremes included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/duration.hpp"
#include "internal/base/utf8.hpp"

namespace {

void roundTrip(base::Duration d) {
  std::string text = base::FormatDuration(d);
  auto back = base::ParseDuration(text);
  if (!back || *back != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = base::ParseDuration(text);
  if (d) {
    roundTrip(*d);
  } else if (d.error().Message().empty()) {
    std::abort();
  }

  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    roundTrip(base::Duration(n));
  }

  // The quoted form is one line of valid UTF-8 between double quotes.
  std::string q = base::Quote(text);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  if (q.find('\n') != std::string::npos || !base::IsValidUTF8(q)) std::abort();
  return 0;
}
