// A fake data channel and a fake shell session for the data-channel bridge
// and the room handler: every send is recorded, failures can be injected,
// and waits are on conditions with deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminalbridge/datachannel.hpp"

namespace bridgefake {

// Counts events and raises a signal once a count is reached.
class Counter {
 public:
  // Raised once `n` events have been counted.
  base::Signal AtLeast(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    base::Signal s;
    if (count_ >= n) s.Raise();
    else waiters_.emplace_back(n, s);
    return s;
  }
  void Bump() {
    std::lock_guard<std::mutex> lock(mu_);
    count_++;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (count_ >= it->first) {
        it->second.Raise();
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::mutex mu_;
  size_t count_ = 0;
  std::vector<std::pair<size_t, base::Signal>> waiters_;
};

// A channel without a done signal.
class PlainChannel : public terminalbridge::TerminalDataChannel {
 public:
  explicit PlainChannel(size_t capacity = 32) : messages_(capacity) {}

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closes_++;
    if (onClose_) onClose_();
    return base::Error();
  }
  base::Channel<std::string> Messages() override { return messages_; }
  base::Error SendText(const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (onSend_) onSend_(text);
      if (sendError_) return sendError_;
      sent_.push_back(text);
    }
    sends_.Bump();
    return base::Error();
  }

  // Test side.
  void Deliver(std::string text) { messages_.Send(std::move(text)); }
  void CloseMessages() { messages_.Close(); }
  void FailSends(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    sendError_ = std::move(err);
  }
  void OnSend(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    onSend_ = std::move(fn);
  }
  void OnClose(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    onClose_ = std::move(fn);
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  int Closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  bool WaitSent(size_t n, std::chrono::nanoseconds within = std::chrono::seconds(10)) {
    return sends_.AtLeast(n).WaitFor(within);
  }

 private:
  base::Channel<std::string> messages_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> sent_;
  base::Error sendError_;
  std::function<void(const std::string&)> onSend_;
  std::function<void()> onClose_;
  int closes_ = 0;
  Counter sends_;
};

// A channel that also raises a done signal, as the WebRTC channel does.
class DoneChannel : public PlainChannel, public terminalbridge::DataChannelDoneNotifier {
 public:
  base::Signal Done() override { return done_; }
  void RaiseDone() { done_.Raise(); }

 private:
  base::Signal done_;
};

// A shell stand-in whose output the test writes. Optional operations are
// offered through the subclasses below.
class FakeSession : public terminal::PTYSession {
 public:
  FakeSession() : output_(256) {}

  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closes_++;
    }
    output_.Close();
    return base::Error();
  }
  terminal::OutputStream Output() override { return output_; }
  base::Error Resize(int cols, int rows) override {
    std::lock_guard<std::mutex> lock(mu_);
    resizes_.emplace_back(cols, rows);
    return resizeError_;
  }
  base::Error Wait() override {
    output_.ClosedSignal().Wait();
    return base::Error();
  }
  base::Error Write(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writeError_) return writeError_;
      writes_.emplace_back(data);
    }
    writeCount_.Bump();
    return base::Error();
  }

  // Test side.
  void Print(std::string text) { output_.Send(std::make_shared<const std::string>(std::move(text))); }
  void EndOutput() { output_.Close(); }
  void FailWrites(base::Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    writeError_ = std::move(e);
  }
  void FailResizes(base::Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    resizeError_ = std::move(e);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  std::vector<std::pair<int, int>> Resizes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return resizes_;
  }
  int Closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  bool WaitWrites(size_t n) { return writeCount_.AtLeast(n).WaitFor(std::chrono::seconds(10)); }

 protected:
  terminal::OutputStream output_;
  mutable std::mutex mu_;  // guards the records
  std::vector<std::string> writes_;
  std::vector<std::pair<int, int>> resizes_;
  base::Error writeError_, resizeError_;
  int closes_ = 0;
  Counter writeCount_;
};

// A session offering Snapshot and ReleaseOutput, like the shared session.
class SharedLikeSession : public FakeSession, public terminal::SessionSnapshotter, public terminal::OutputReleaser {
 public:
  explicit SharedLikeSession(std::string snapshot = "") : snapshot_(std::move(snapshot)) {}
  std::string Snapshot() override { return snapshot_; }
  terminal::SessionSnapshotter* AsSnapshotter() override { return this; }
  terminal::OutputReleaser* AsOutputReleaser() override { return this; }
  void ReleaseOutput(const terminal::OutputStream& stream) override {
    std::lock_guard<std::mutex> lock(mu_);
    released_.push_back(stream == output_);
  }
  // One entry per release: whether it was the stream this session handed out.
  std::vector<bool> Released() const {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }

 private:
  std::string snapshot_;
  std::vector<bool> released_;
};

}  // namespace bridgefake
