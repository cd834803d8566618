#include "internal/base/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

log_sink& sinkSlot() {
  static log_sink s;
  return s;
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard error is unbuffered, so each line leaves in one piece, as soon as
// it is written, on every platform.
void writeStderr(const char* p, size_t n) {
  while (n > 0) {
    size_t w = std::fwrite(p, 1, n, stderr);
    if (w == 0) {
      if (std::ferror(stderr) && errno == EINTR) {
        std::clearerr(stderr);
        continue;
      }
      return;
    }
    p += w;
    n -= w;
  }
  std::fflush(stderr);
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

std::string LogTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void LogLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(logMutex());
  if (sinkSlot()) {
    sinkSlot()(message);
    return;
  }
  std::string line = LogTimePrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeStderr(line.data(), line.size());
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  LogLine(s);
}

void Fatal(std::string_view message) {
  // Buffered stdio goes out first so that the fatal line is the process's last word.
  std::fflush(nullptr);
  LogLine(message);
  std::_Exit(1);
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  Fatal(s);
}

bool DebugLogsEnabled() {
  const char* v = std::getenv("AGENT_WEBRTC_DEBUG_LOGS");
  return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
}

void Debugf(const char* fmt, ...) {
  if (!DebugLogsEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  LogLine(s);
}

void SetLogSinkForTest(log_sink sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace base
