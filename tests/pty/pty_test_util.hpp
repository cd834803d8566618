// Helpers for the session tests: reading a session's output with deadlines,
// capturing log lines, and counting this process's descriptors and children.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/steady_timer.hpp>

#include "tests/support/threads.hpp"
#include "internal/base/channel.hpp"
#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/timer.hpp"
#include "internal/pty/constants.hpp"
#include "internal/pty/session.hpp"
#include "internal/pty/session_posix.hpp"

namespace pty_test {

using namespace std::chrono_literals;

// Collects a session's output chunks.
class OutputReader {
 public:
  explicit OutputReader(pty::OutputStream out) : out_(std::move(out)) {}

  // Reads until the text contains `needle`; false when the deadline passes or
  // the stream ends first.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    base::Signal timeout = base::Timer::After(limit).Fired();
    while (text_.find(needle, 0) == std::string::npos) {
      if (!next(timeout)) return false;
    }
    return true;
  }

  // The first capture group of `pattern`, once some output matches it.
  std::optional<std::string> WaitForMatch(const std::string& pattern, std::chrono::milliseconds limit = 10s) {
    std::regex re(pattern);
    base::Signal timeout = base::Timer::After(limit).Fired();
    for (;;) {
      std::smatch m;
      if (std::regex_search(text_, m, re)) return m[1].str();
      if (!next(timeout)) return std::nullopt;
    }
  }

  // Reads until the stream closes; false when the deadline passes first.
  bool ReadToEnd(std::chrono::milliseconds limit = 10s) {
    base::Signal timeout = base::Timer::After(limit).Fired();
    while (!closed_) {
      if (!next(timeout) && !closed_) return false;
    }
    return true;
  }

  const std::string& Text() const { return text_; }
  const std::vector<std::string>& Chunks() const { return chunks_; }
  bool Closed() const { return closed_; }

 private:
  bool next(const base::Signal& timeout) {
    pty::OutputChunk chunk;
    switch (out_.Receive(chunk, timeout)) {
      case base::RecvStatus::kOk:
        chunks_.push_back(*chunk);
        text_ += *chunk;
        return true;
      case base::RecvStatus::kClosed:
        closed_ = true;
        return false;
      case base::RecvStatus::kAborted:
        return false;
    }
    return false;
  }

  pty::OutputStream out_;
  std::string text_;
  std::vector<std::string> chunks_;
  bool closed_ = false;
};

// Captures log lines while it lives.
class LogCapture {
 public:
  LogCapture() : lines_(10000) {
    base::Channel<std::string> lines = lines_;
    base::SetLogSinkForTest([lines](std::string_view line) mutable { lines.TrySend(std::string(line)); });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }

  // Waits for a line containing `needle`; returns it.
  std::optional<std::string> WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    base::Signal timeout = base::Timer::After(limit).Fired();
    for (;;) {
      for (const std::string& l : seen_) {
        if (l.find(needle) != std::string::npos) return l;
      }
      std::string line;
      if (lines_.Receive(line, timeout) != base::RecvStatus::kOk) return std::nullopt;
      seen_.push_back(line);
    }
  }

 private:
  base::Channel<std::string> lines_;
  std::vector<std::string> seen_;
};

inline size_t countOpenFds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// The state letter of a process ('R', 'S', 'Z', ...), or nullopt when it is gone.
inline std::optional<char> processState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Gone or a zombie nobody has collected yet: either way no longer running.
inline bool processEnded(pid_t pid) {
  std::optional<char> s = processState(pid);
  return !s || *s == 'Z' || *s == 'X';
}

inline bool waitProcessEnded(pid_t pid, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  base::Signal never;
  while (!processEnded(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    base::SleepFor(10ms, never);
  }
  return true;
}

// Threads of this process whose name is `name`.
inline size_t countThreads(const std::string& name) { return testsupport::ThreadsOfThisProcess(name); }

// Waits until every session started so far has released its descriptors.
// The shared event loop's own descriptors (its poller, opened with the first
// I/O object) stay for the life of the process: they are opened here, so that
// they are not counted as a session's.
inline bool waitSessionsFinished(std::chrono::milliseconds limit = 15s) {
  { boost::asio::steady_timer opensThePoller(base::Loop::Shared().Context()); }
  auto deadline = std::chrono::steady_clock::now() + limit;
  base::Signal never;
  while (pty::sessionsHoldingDescriptors() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    base::SleepFor(10ms, never);
  }
  return true;
}

// Children of this process, living or not yet collected.
inline size_t countChildren() {
  size_t n = 0;
  const std::string self = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) n++;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace pty_test
