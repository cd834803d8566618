#include "internal/base/duration.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "internal/base/utf8.hpp"

namespace base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

Error invalidDuration(std::string_view text) { return NewError("time: invalid duration " + Quote(text)); }

bool unitScale(std::string_view unit, uint64_t& scale) {
  if (unit == "ns") scale = kNanosecond;
  else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = kMicrosecond;
  else if (unit == "ms") scale = kMillisecond;
  else if (unit == "s") scale = kSecond;
  else if (unit == "m") scale = kMinute;
  else if (unit == "h") scale = kHour;
  else return false;
  return true;
}

// Writes v/10^prec's fractional digits (trailing zeros dropped) into the tail of buf.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(text);
    // Integer part; a value past 2^63 cannot be a valid duration.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (uint64_t(1) << 63) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (uint64_t(1) << 63)) overflow = true;
      i++;
    }
    if (overflow) return invalidDuration(text);
    bool pre = i > 0;
    s.remove_prefix(i);

    uint64_t frac = 0;
    double fracScale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool full = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits past what fits in 63 bits are dropped: they are far below a
        // nanosecond. Keeping as many as fit makes "0.3333333333333333333h" 20m.
        if (!full) {
          uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          if (frac > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 10 || next > (uint64_t(1) << 63)) {
            full = true;
          } else {
            frac = next;
            fracScale *= 10;
          }
        }
        j++;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalidDuration(text);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return NewError("time: missing unit in duration " + Quote(text));
    uint64_t scale = 0;
    if (!unitScale(s.substr(0, u), scale)) {
      return NewError("time: unknown unit " + Quote(s.substr(0, u)) + " in duration " + Quote(text));
    }
    s.remove_prefix(u);

    if (v > (uint64_t(1) << 63) / scale) return invalidDuration(text);
    v *= scale;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(scale) / fracScale));
      if (v > (uint64_t(1) << 63)) return invalidDuration(text);
    }
    // total <= 2^63 here, so this cannot wrap round.
    if (v > (uint64_t(1) << 63) - total) return invalidDuration(text);
    total += v;
  }
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalidDuration(text);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u < kMicrosecond) {
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      // "µ" is two bytes in UTF-8.
      prec = 3;
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
