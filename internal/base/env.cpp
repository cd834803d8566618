#include "internal/base/env.hpp"

#include <cstdlib>
#include <limits>

namespace base {
namespace {

std::string rawEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) e--;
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

}  // namespace base
