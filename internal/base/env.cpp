#include "internal/base/env.hpp"

#include <cstdlib>
#include <limits>

#include "internal/base/utf8.hpp"

namespace base {
namespace {

std::string rawEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// The Unicode White_Space characters, so that a value
// pasted with a no-break or ideographic space around it still reads cleanly.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  // Forward scan: the kept text runs from the first to the end of the last rune
  // that is not space. Bytes that are not valid UTF-8 count as text.
  size_t b = std::string_view::npos, e = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s.substr(i), r);
    if (n == 0) {
      n = 1;
      r = 0xFFFD;
    }
    if (!isSpaceRune(r)) {
      if (b == std::string_view::npos) b = i;
      e = i + n;
    }
    i += n;
  }
  if (b == std::string_view::npos) return std::string();
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string envOrDefault(const std::string& name, const std::string& fallback) {
  std::string v = rawEnv(name);
  return v.empty() ? fallback : v;
}

bool envBoolOrDefaultFalse(const std::string& name) {
  std::string v = ToLower(TrimSpace(rawEnv(name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool envBoolOrDefaultTrue(const std::string& name) {
  std::string v = ToLower(TrimSpace(rawEnv(name)));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

Duration envDurationOrDefault(const std::string& name, Duration fallback) {
  std::string v = TrimSpace(rawEnv(name));
  if (v.empty()) return fallback;
  if (auto d = ParseDuration(v); d.ok() && d.value() > Duration(0)) return d.value();
  int64_t n = 0;
  if (ParseInt64(v, n) && n > 0) {
    // Seconds that do not fit in a duration fall back like any other bad value.
    if (n > std::numeric_limits<int64_t>::max() / 1000000000) return fallback;
    return std::chrono::seconds(n);
  }
  return fallback;
}

int64_t envIntOrDefault(const std::string& name, int64_t fallback) {
  int64_t n = 0;
  if (ParseInt64(TrimSpace(rawEnv(name)), n) && n > 0) return n;
  return fallback;
}

bool isSecretEnvironmentVariable(std::string_view name) {
  for (const char* secret : kSecretEnvironmentVariables) {
    if (name == secret) return true;
  }
  return false;
}

}  // namespace base
