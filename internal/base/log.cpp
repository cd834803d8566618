#include "internal/base/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal/base/utf8.hpp"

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

log_writer& writerSlot() {
  static log_writer w;
  return w;
}

// A log line is one line: a value from a client or a peer (a task name, a
// slot, a session id, an error's text) must not start a forged line of its
// own, move the cursor or rewrite what a terminal shows. Control characters,
// C1 controls, line separators and bidirectional overrides are written as
// escapes; undecodable bytes as \xNN; everything else exactly as it was.
std::string escapeControls(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7f && c < 0x80;
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = DecodeRune(s.substr(i), rune);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if ((rune >= 0x80 && rune <= 0x9f) || rune == 0x2028 || rune == 0x2029 || (rune >= 0x202a && rune <= 0x202e) ||
        (rune >= 0x2066 && rune <= 0x2069)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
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
  // One final line feed is the line's own end; any other is escaped.
  const bool ended = !message.empty() && message.back() == '\n';
  std::string safe = escapeControls(ended ? message.substr(0, message.size() - 1) : message);
  if (ended) safe.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  if (sinkSlot()) {
    sinkSlot()(safe);
    return;
  }
  std::string line = LogTimePrefix();
  line.append(safe);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (writerSlot()) {
    writerSlot()(line);
    return;
  }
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

void SetLogWriter(log_writer writer) {
  std::lock_guard<std::mutex> lock(logMutex());
  writerSlot() = std::move(writer);
}

void SetLogSinkForTest(log_sink sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace base
