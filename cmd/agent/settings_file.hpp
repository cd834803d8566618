// The settings file: KEY=VALUE lines that the agent takes as environment
// variables before it reads its settings, for a Windows service (whose
// registry environment every local user can read) or any start that names
// one with AGENT_ENV_FILE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace agent {

inline constexpr const char* kServiceName = "TalvekAgent";
inline constexpr const char* kSettingsFileName = "agent.env";
inline constexpr const char* kLogFileName = "agent.log";
// A settings file is a few lines; anything this large is not one.
inline constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

struct SettingsEntry {
  std::string Key;
  std::string Value;
  bool operator==(const SettingsEntry&) const = default;
};

// Blank lines and lines starting with '#' are skipped; every other line is
// NAME=VALUE, both trimmed, the value's one pair of enclosing quotes removed.
// An error names the line and the key, never the value (it may be the password).
base::Result<std::vector<SettingsEntry>> parseSettingsText(std::string_view text);

// `text` with each update in it: a key's last line rewritten in place, a new
// key appended, an update with an empty value leaving the key as it was;
// comments and the other keys kept as they were.
std::string updateSettingsText(std::string_view text, const std::vector<SettingsEntry>& updates);

// Refuses a file that others may read or change, then sets each variable it
// holds, over what the environment had.
base::Error applySettingsFile(const std::string& path);

}  // namespace agent
