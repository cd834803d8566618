// A scriptable shell session for the registry tests, and helpers to read
// streams and count threads.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/threads.hpp"
#include "internal/base/channel.hpp"
#include "internal/base/timer.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/registered_session.hpp"
#include "internal/terminal/session_limits.hpp"

namespace terminal {

// Reads queue sizes that the behaviour under test depends on.
struct registeredSessionTestPeer {
  static size_t liveQueued(registeredSession& s, const OutputStream& stream) {
    std::lock_guard<std::mutex> lock(s.mu_);
    for (auto& e : s.outputs_) {
      if (e->stream == stream) return e->live.Size();
    }
    return 0;
  }
  static size_t subscribers(registeredSession& s) {
    std::lock_guard<std::mutex> lock(s.mu_);
    return s.subscribers_.size();
  }
  static size_t outputs(registeredSession& s) {
    std::lock_guard<std::mutex> lock(s.mu_);
    return s.outputs_.size();
  }
  // The replay's first and last chunk numbers (counting from 1).
  static std::pair<uint64_t, uint64_t> replay(registeredSession& s) {
    std::lock_guard<std::mutex> lock(s.mu_);
    return {s.published_ - s.replay_.size() + 1, s.published_};
  }
  // Keeps the screen model busy, as a long picture would, until the lock goes.
  static std::unique_lock<std::mutex> holdModel(registeredSession& s) {
    return std::unique_lock<std::mutex>(s.modelMu_);
  }
  // Chunks the screen model has read.
  static uint64_t modelRead(registeredSession& s) {
    std::lock_guard<std::mutex> lock(s.modelMu_);
    return s.model_.Fed();
  }
};

}  // namespace terminal

namespace registry_test {

using namespace std::chrono_literals;
using terminal::OutputChunk;
using terminal::OutputStream;

class FakeSession : public terminal::PTYSession {
 public:
  explicit FakeSession(size_t capacity = 1 << 16) : out_(capacity) {}

  // Emits one chunk of shell output (waits while the raw queue is full).
  void Emit(const std::string& text) { out_.Send(std::make_shared<const std::string>(text)); }
  // The shell's output ends.
  void End() { out_.Close(); }
  // Chunks printed but not yet taken by the shared session.
  size_t Queued() const { return out_.Size(); }

  base::Error Close() override {
    closeCalls++;
    out_.Close();
    return closeErr;
  }
  OutputStream Output() override {
    outputCalls++;
    return out_;
  }
  base::Error Resize(int cols, int rows) override {
    std::lock_guard<std::mutex> lock(mu_);
    resizes.emplace_back(cols, rows);
    return base::Error();
  }
  base::Error Wait() override { return waitErr; }
  base::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes.emplace_back(data);
    return base::Error();
  }

  std::atomic<int> closeCalls{0};
  std::atomic<int> outputCalls{0};
  base::Error closeErr;
  base::Error waitErr;
  std::mutex mu_;
  std::vector<std::pair<int, int>> resizes;
  std::vector<std::string> writes;

 private:
  OutputStream out_;
};

class SnapshotSession : public FakeSession, public terminal::SessionSnapshotter {
 public:
  std::string Snapshot() override { return snapshot; }
  terminal::SessionSnapshotter* AsSnapshotter() override { return this; }
  std::string snapshot;
};

// Receives one chunk; nullopt when the stream closed or nothing came in time.
inline std::optional<std::string> receive(OutputStream& s, std::chrono::milliseconds limit = 10s) {
  base::Signal timeout = base::Timer::After(limit).Fired();
  OutputChunk c;
  if (s.Receive(c, timeout) != base::RecvStatus::kOk) return std::nullopt;
  return *c;
}

// Every chunk until the stream closes; stops early (and fails) after the time limit.
inline std::vector<std::string> readToEnd(OutputStream& s, std::chrono::milliseconds limit = 20s) {
  base::Signal timeout = base::Timer::After(limit).Fired();
  std::vector<std::string> out;
  OutputChunk c;
  for (;;) {
    base::RecvStatus st = s.Receive(c, timeout);
    if (st == base::RecvStatus::kOk) {
      out.push_back(*c);
      continue;
    }
    if (st == base::RecvStatus::kAborted) out.push_back("<timed out>");
    return out;
  }
}

inline std::string chunkName(int i) { return "c" + std::to_string(i); }

inline std::vector<std::string> names(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; i++) v.push_back(chunkName(i));
  return v;
}

// Threads of this process whose name is `name`.
inline size_t countThreads(const std::string& name) { return testsupport::ThreadsOfThisProcess(name); }
// Threads of this process, whatever their name.
inline size_t allThreads() { return testsupport::ThreadsOfThisProcess(); }
inline size_t fanOuts() { return terminal::runningFanOuts(); }
inline size_t forwarders() { return terminal::runningForwarders(); }

// Waits until `pred` holds, checking every few milliseconds; false at the deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  base::Signal never;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    base::SleepFor(2ms, never);
  }
  return true;
}

}  // namespace registry_test
