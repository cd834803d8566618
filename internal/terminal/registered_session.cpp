#include "internal/terminal/registered_session.hpp"

#include <algorithm>
#include <utility>

#include "internal/base/thread.hpp"
#include "internal/terminal/session_limits.hpp"

namespace terminal {
namespace {

// Put into a live queue in place of the chunks it discarded: the stream fell
// behind and needs a fresh picture of the screen before live output again.
const OutputChunk kResyncMark = nullptr;

}  // namespace

registeredSession::registeredSession(std::shared_ptr<PTYSession> raw)
    : raw_(std::move(raw)), replaySize_{kDefaultScreenCols, kDefaultScreenRows} {}

base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw) {
  if (!raw) return base::NewError("no shell session");
  auto s = std::make_shared<registeredSession>(std::move(raw));
  std::shared_ptr<registeredSession> self = s;
  if (!base::startNamedThread(kFanOutThreadName, [self] { self->readOutput(); })) {
    (void)s->raw_->Close();
    return base::NewError("start session fan-out: resource temporarily unavailable");
  }
  return s;
}

void registeredSession::readOutput() {
  OutputStream raw = raw_->Output();
  OutputChunk chunk;
  // While the shell is quiet the screen model reads the new output a step
  // at a time, so that the next viewer's picture costs little; output
  // arriving meanwhile waits at most one step. A shell that filled its last
  // read is still flooding: the model (slower than a flood) waits for the
  // short read that ends it, such as the prompt that follows.
  bool flooding = false;
  for (;;) {
    if (std::optional<OutputChunk> next = raw.TryReceive()) {
      if (*next && !(*next)->empty()) {
        flooding = (*next)->size() >= kFloodChunkBytes;
        publish(*next);
      }
      continue;
    }
    if (!flooding && advanceModel()) continue;
    if (raw.Receive(chunk, base::Signal::Never()) != base::RecvStatus::kOk) break;
    if (chunk && !chunk->empty()) {
      flooding = chunk->size() >= kFloodChunkBytes;
      publish(chunk);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (auto& sub : subscribers_) sub->live.Close();
  subscribers_.clear();
}

void registeredSession::publish(const OutputChunk& chunk) {
  for (;;) {
    base::Signal room;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set before the queues are looked at: a forwarder that makes room
      // after that sees it and wakes us.
      waitingForRoom_.store(true);
      bool anyActive = false;
      bool anyKeepingUp = false;
      for (auto& sub : subscribers_) {
        if (sub->lagging) continue;
        anyActive = true;
        if (sub->live.Size() < kPaceChunks) anyKeepingUp = true;
      }
      if (anyActive && !anyKeepingUp && !closing_) {
        // Every viewer has plenty queued: the shell waits for the fastest.
        room_ = base::Signal();
        room = room_;
      } else {
        waitingForRoom_.store(false);
        // Offers never wait, so making them under the lock costs nothing
        // and keeps them apart from a release closing the same queue.
        for (auto& sub : subscribers_) {
          // A stream whose queue is full trails the fastest by a whole
          // queue; it would otherwise get a stream with a hole.
          if (!sub->lagging && sub->live.TrySend(chunk) != base::SendStatus::kSent) fallBehindLocked(*sub);
        }
        replay_.push_back(chunk);
        published_++;
        if (replay_.size() > maxReplayChunks) replay_.pop_front();
        const uint64_t start = published_ - replay_.size();
        while (!resizes_.empty() && resizes_.front().first <= start) {
          replaySize_ = resizes_.front().second;
          resizes_.pop_front();
        }
        return;
      }
    }
    room.Wait();
  }
}

bool registeredSession::advanceModel() {
  std::lock_guard<std::mutex> modelLock(modelMu_);
  ScreenRecording rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (replay_.empty() || model_.Fed() == published_) return false;
    rec = recordingLocked();
  }
  return !model_.Feed(rec, kSnapshotHistoryLines, kModelStepChunks);
}

void registeredSession::fallBehindLocked(subscriber& sub) {
  sub.discarding.store(true);
  while (sub.live.TryReceive()) {
  }
  // The queue was just emptied and only the fan-out (holding mu_) adds to it.
  sub.live.TrySend(kResyncMark);
  sub.lagging = true;
}

void registeredSession::wakeFanOut() {
  std::lock_guard<std::mutex> lock(mu_);
  room_.Raise();
}

ScreenRecording registeredSession::recordingLocked() const {
  ScreenRecording rec;
  rec.initial = replaySize_;
  rec.chunks.assign(replay_.begin(), replay_.end());
  const uint64_t start = published_ - replay_.size();
  rec.firstChunk = start;
  for (const auto& [at, size] : resizes_) rec.resizes.emplace_back(static_cast<size_t>(at - start), size);
  return rec;
}

std::vector<OutputChunk> registeredSession::pictureLocked(const ScreenRecording& rec) const {
  base::Result<std::string> text = model_.Render(rec, kSnapshotHistoryLines, kMaxSnapshotBytes);
  if (text.ok()) return {std::make_shared<const std::string>(std::move(*text))};
  // Without a screen model the recorded output itself redraws the screen.
  std::vector<OutputChunk> out{std::make_shared<const std::string>("\x1b" "c")};
  out.insert(out.end(), rec.chunks.begin(), rec.chunks.end());
  return out;
}

void registeredSession::forward(std::shared_ptr<subscriber> sub, std::vector<OutputChunk> first, bool liveEnded) {
  auto sendAll = [&sub](std::vector<OutputChunk>& chunks) {
    for (OutputChunk& c : chunks) {
      if (sub->stream.Send(std::move(c), sub->released) != base::SendStatus::kSent) return false;
    }
    return true;
  };
  bool gone = !sendAll(first);
  first.clear();
  if (!gone && !liveEnded) {
    OutputChunk c;
    while (sub->live.Receive(c, base::Signal::Never()) == base::RecvStatus::kOk) {
      if (waitingForRoom_.load()) wakeFanOut();
      if (c != kResyncMark) {
        if (sub->discarding.load()) continue;
        if (sub->stream.Send(std::move(c), sub->released) != base::SendStatus::kSent) {
          gone = true;
          break;
        }
        continue;
      }
      // The reader has made room since it fell behind. The picture covers
      // everything published up to here; the live queue takes the rest.
      if (sub->released.IsRaised()) {
        gone = true;
        break;
      }
      // What the reader has not taken yet stays: it comes before the picture
      // in order, and taking it away under a reader that is reading would
      // tear a hole into what it sees.
      std::vector<OutputChunk> pic;
      {
        // The model is held from before the copy, so that nobody takes it
        // past the point the picture is drawn at.
        std::lock_guard<std::mutex> modelLock(modelMu_);
        ScreenRecording rec;
        {
          std::lock_guard<std::mutex> lock(mu_);
          rec = recordingLocked();
          sub->lagging = false;
          sub->discarding.store(false);
          room_.Raise();
        }
        pic = pictureLocked(rec);
      }
      if (!sendAll(pic)) {
        gone = true;
        break;
      }
    }
  }
  if (gone) {
    while (sub->live.TryReceive()) {
    }
  }
  sub->stream.Close();
}

OutputStream registeredSession::Output() {
  auto sub = std::make_shared<subscriber>(kStreamQueueCapacity);
  std::vector<OutputChunk> first;
  bool wasClosed;
  {
    // The model is held from before the copy, so that nobody takes it past
    // the point the picture is drawn at.
    std::lock_guard<std::mutex> modelLock(modelMu_);
    ScreenRecording rec;
    {
      std::lock_guard<std::mutex> lock(mu_);
      rec = recordingLocked();
      wasClosed = closed_;
      if (!closed_) {
        subscribers_.push_back(sub);
        room_.Raise();
      }
      outputs_.push_back(sub);
    }
    // A shell that has printed nothing yet needs no picture.
    if (!rec.chunks.empty()) first = pictureLocked(rec);
  }
  // A live queue that was never subscribed has no other closer.
  if (wasClosed) sub->live.Close();

  std::shared_ptr<registeredSession> self = shared_from_this();
  OutputStream stream = sub->stream;
  if (!base::startNamedThread(kForwarderThreadName, [self, sub, first = std::move(first), wasClosed]() mutable {
        self->forward(std::move(sub), std::move(first), wasClosed);
      })) {
    ReleaseOutput(stream);
    stream.Close();
  }
  return stream;
}

void registeredSession::ReleaseOutput(const OutputStream& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(outputs_.begin(), outputs_.end(),
                         [&](const std::shared_ptr<subscriber>& s) { return s->stream == stream; });
  if (it == outputs_.end()) return;
  std::shared_ptr<subscriber> sub = *it;
  sub->released.Raise();
  auto live = std::find(subscribers_.begin(), subscribers_.end(), sub);
  if (live != subscribers_.end()) {
    subscribers_.erase(live);
    sub->live.Close();
  }
  outputs_.erase(it);
  room_.Raise();
}

base::Error registeredSession::Close() {
  if (closeCalled_.exchange(true)) return base::Error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    room_.Raise();
  }
  return raw_->Close();
}

base::Error registeredSession::Resize(int cols, int rows) {
  base::Error err = raw_->Resize(cols, rows);
  if (err || cols <= 0 || rows <= 0) return err;
  const ScreenSize size{cols, rows};
  std::lock_guard<std::mutex> lock(mu_);
  if (replay_.empty()) {
    // Nothing retained yet: the replay will start at this size.
    replaySize_ = size;
    resizes_.clear();
  } else if (!resizes_.empty() && resizes_.back().first == published_) {
    resizes_.back().second = size;
  } else {
    resizes_.emplace_back(published_, size);
  }
  return err;
}

base::Error registeredSession::Wait() { return raw_->Wait(); }
base::Error registeredSession::Write(std::string_view data) { return raw_->Write(data); }

std::string registeredSession::Snapshot() {
  std::lock_guard<std::mutex> modelLock(modelMu_);
  ScreenRecording rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rec = recordingLocked();
  }
  std::string out;
  for (const OutputChunk& c : pictureLocked(rec)) out += *c;
  return out;
}

bool registeredSession::IsClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace terminal
