// The process-wide logger: one line per call on standard error (or the writer
// set below), prefixed with the
// local "YYYY/MM/DD HH:MM:SS ". A line is written with a single write under a lock,
// so lines from different threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void LogLine(std::string_view message);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the line and ends the process with exit status 1 without running
// destructors (other threads may still be using shared state).
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Per-message debug lines are on only when AGENT_WEBRTC_DEBUG_LOGS is exactly
// "1" or "true"; the variable is read on every call so it can be flipped at run time.
bool DebugLogsEnabled();
void Debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests capture log lines (without the time prefix). Pass nullptr to restore stderr.
using log_sink = std::function<void(std::string_view line)>;
void SetLogSinkForTest(log_sink sink);

// Where finished lines go instead of standard error (a service has none): the
// writer gets each whole line, time prefix and line feed included, under the
// logger's lock, so it needs none of its own. Pass nullptr to restore stderr.
using log_writer = std::function<void(std::string_view line)>;
void SetLogWriter(log_writer writer);

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogTimePrefix();

}  // namespace base
