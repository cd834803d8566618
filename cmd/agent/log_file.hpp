// The agent's log in a file, for a start without a console (a Windows
// service) or when AGENT_LOG_FILE asks for one.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"

namespace agent {

inline constexpr uint64_t kLogFileMaxBytes = 8 * 1024 * 1024;

// From now on every log line goes to `path`, made private when it is new (it
// holds the local page's key). A line that would take the file past
// `maxBytes` first moves it to `path` + ".1", replacing the one before, so
// the log never holds more than twice the bound.
base::Error logToFile(const std::string& path, uint64_t maxBytes = kLogFileMaxBytes);

}  // namespace agent
