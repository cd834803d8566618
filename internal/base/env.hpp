// Environment readers: unset and empty are the same, bad values fall back silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/duration.hpp"
#include "internal/base/strings.hpp"  // TrimSpace, ToLower, ParseInt64: the readers' helpers

namespace base {

// The raw value when it is not empty, else the fallback. No trimming.
std::string envOrDefault(const std::string& name, const std::string& fallback);
// Trimmed and lower-cased; true exactly for "1", "on", "yes", "true".
bool envBoolOrDefaultFalse(const std::string& name);
// Trimmed and lower-cased; false exactly for "0", "no", "off", "false".
bool envBoolOrDefaultTrue(const std::string& name);
// Trimmed; a positive duration text, else a positive whole number of seconds, else the fallback.
Duration envDurationOrDefault(const std::string& name, Duration fallback);
// Trimmed; a positive whole decimal number, else the fallback.
int64_t envIntOrDefault(const std::string& name, int64_t fallback);

// Variables the agent reads that hold a secret. Shells must not inherit them:
// anything a shell can print reaches every viewer and the replay.
inline constexpr const char* kSecretEnvironmentVariables[] = {"AGENT_PASSWORD", "TERMINAL_LOCAL_KEY"};
// True for one of kSecretEnvironmentVariables (names compared exactly). The
// agent itself keeps them: a re-bootstrap logs in again with the password.
bool isSecretEnvironmentVariable(std::string_view name);

}  // namespace base
