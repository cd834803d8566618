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

}  // namespace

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
