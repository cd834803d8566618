#include "internal/terminal/registered_session.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/terminal/session_limits.hpp"

namespace terminal {
namespace {

// Names show in debuggers and process listings (and let tests count them).
void nameThisThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

bool startThread(const char* name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] {
      nameThisThread(name);
      fn();
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// One attached stream's forwarder: the first chunks (replay or snapshot), then
// the live queue, into the stream queue, waiting for the reader while it is
// there. Once the stream is released it waits for nobody: what still fits is
// passed on, the rest is discarded.
void forward(OutputStream stream, OutputStream live, base::Signal released, std::vector<OutputChunk> first,
             bool liveEnded) {
  bool gone = false;
  for (OutputChunk& c : first) {
    if (stream.Send(std::move(c), released) != base::SendStatus::kSent) {
      gone = true;
      break;
    }
  }
  first.clear();
  if (!gone && !liveEnded) {
    OutputChunk c;
    while (live.Receive(c, base::Signal::Never()) == base::RecvStatus::kOk) {
      if (stream.Send(std::move(c), released) != base::SendStatus::kSent) {
        gone = true;
        break;
      }
    }
  }
  if (gone) {
    while (live.TryReceive()) {
    }
  }
  stream.Close();
}

}  // namespace

registeredSession::registeredSession(std::shared_ptr<PTYSession> raw) : raw_(std::move(raw)) {}

base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw) {
  if (!raw) return base::NewError("no shell session");
  auto s = std::make_shared<registeredSession>(std::move(raw));
  std::shared_ptr<registeredSession> self = s;
  if (!startThread(kFanOutThreadName, [self] { self->readOutput(); })) {
    (void)s->raw_->Close();
    return base::NewError("start session fan-out: resource temporarily unavailable");
  }
  return s;
}

void registeredSession::readOutput() {
  OutputStream raw = raw_->Output();
  OutputChunk chunk;
  while (raw.Receive(chunk, base::Signal::Never()) == base::RecvStatus::kOk) {
    if (chunk && !chunk->empty()) publish(chunk);
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (OutputStream& live : subscribers_) live.Close();
  subscribers_.clear();
}

void registeredSession::publish(const OutputChunk& chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  replay_.push_back(chunk);
  if (replay_.size() > maxReplayChunks) replay_.pop_front();
  // Offers never wait, so making them under the lock costs nothing and keeps
  // them apart from a release closing the same queue.
  for (OutputStream& live : subscribers_) live.TrySend(chunk);
}

OutputStream registeredSession::Output() {
  OutputStream live(kStreamQueueCapacity);
  OutputStream stream(kStreamQueueCapacity);
  base::Signal released;
  std::vector<OutputChunk> first;
  bool wasClosed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first.assign(replay_.begin(), replay_.end());
    wasClosed = closed_;
    if (!closed_) subscribers_.push_back(live);
    outputs_.push_back(outputEntry{stream, live, released});
  }
  // A live queue that was never subscribed has no other closer.
  if (wasClosed) live.Close();

  if (!wasClosed) {
    std::optional<std::string> snap = TrySnapshot(*raw_);
    if (snap && !snap->empty()) first.assign(1, std::make_shared<const std::string>(std::move(*snap)));
  }

  if (!startThread(kForwarderThreadName, [stream, live, released, first = std::move(first), wasClosed]() mutable {
        forward(std::move(stream), std::move(live), std::move(released), std::move(first), wasClosed);
      })) {
    ReleaseOutput(stream);
    stream.Close();
  }
  return stream;
}

void registeredSession::ReleaseOutput(const OutputStream& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const outputEntry& e) { return e.stream == stream; });
  if (it == outputs_.end()) return;
  it->released.Raise();
  auto sub = std::find(subscribers_.begin(), subscribers_.end(), it->live);
  if (sub != subscribers_.end()) {
    subscribers_.erase(sub);
    it->live.Close();
  }
  outputs_.erase(it);
}

base::Error registeredSession::Close() {
  if (closeCalled_.exchange(true)) return base::Error();
  return raw_->Close();
}

base::Error registeredSession::Resize(int cols, int rows) { return raw_->Resize(cols, rows); }
base::Error registeredSession::Wait() { return raw_->Wait(); }
base::Error registeredSession::Write(std::string_view data) { return raw_->Write(data); }

std::string registeredSession::Snapshot() { return TrySnapshot(*raw_).value_or(std::string()); }

bool registeredSession::IsClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace terminal
