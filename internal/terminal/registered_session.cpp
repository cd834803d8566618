#include "internal/terminal/registered_session.hpp"

#include <algorithm>
#include <utility>

#include <atomic>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/channel_async.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/terminal/session_limits.hpp"

namespace terminal {
namespace {

// Put into a live queue in place of the chunks it discarded: the stream fell
// behind and needs a fresh picture of the screen before live output again.
const OutputChunk kResyncMark = nullptr;

// Raw chunks the fan-out publishes before it lets other work on the strand
// (the forwarders) run.
constexpr int kFanOutBatch = 32;

// The threads that draw pictures, for every shared session: never
// destroyed, as jobs may still be queued at exit.
base::WorkerPool& picturePool() {
  static auto* pool = new base::WorkerPool(kPictureThreadName, kPictureThreads, kPictureQueue);
  return *pool;
}

std::atomic<size_t> fanOutsRunning{0};
std::atomic<size_t> forwardersRunning{0};

}  // namespace

size_t runningFanOuts() { return fanOutsRunning.load(); }
size_t runningForwarders() { return forwardersRunning.load(); }

registeredSession::registeredSession(std::shared_ptr<PTYSession> raw)
    : raw_(std::move(raw)),
      // The shell's own strand when it has one: its reads reach the fan-out
      // without a hand-off between threads.
      strand_(raw_ && raw_->OutputStrand() ? *raw_->OutputStrand() : base::Loop::Shared().MakeStrand()),
      quietTimer_(strand_),
      replaySize_{kDefaultScreenCols, kDefaultScreenRows} {}

base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw) {
  if (!raw) return base::NewError("no shell session");
  auto s = std::make_shared<registeredSession>(std::move(raw));
  s->rawOut_ = s->raw_->Output();
  fanOutsRunning.fetch_add(1);
  boost::asio::post(s->strand_, [s] { s->fanOut(); });
  return s;
}

void registeredSession::fanOut() {
  if (fanOutEnded_) return;
  // Resumed early (or twice): the wake-up still registered is not needed.
  if (rawWait_ != 0) {
    rawOut_.CancelWait(rawWait_);
    rawWait_ = 0;
  }
  if (toPublish_) {
    if (!publish(toPublish_)) return;
    toPublish_.reset();
  }
  std::shared_ptr<registeredSession> self = shared_from_this();
  // Once the shell has been quiet for a spell the screen model reads the new
  // output a step at a time, so that the next viewer's picture costs little;
  // output arriving meanwhile waits at most one step.
  for (int taken = 0;;) {
    std::optional<OutputChunk> next = rawOut_.TryReceive();
    // An item sent just before the close is still taken.
    if (!next && rawOut_.IsClosed()) next = rawOut_.TryReceive();
    if (next) {
      if (*next && !(*next)->empty()) {
        lastOutput_ = std::chrono::steady_clock::now();
        modelBehind_ = true;
        if (!publish(*next)) {
          toPublish_ = std::move(*next);
          return;
        }
      }
      if (++taken == kFanOutBatch) {
        boost::asio::post(strand_, [self] { self->fanOut(); });
        return;
      }
      continue;
    }
    if (rawOut_.IsClosed()) {
      endFanOut();
      return;
    }
    if (modelBehind_) {
      const auto quietUntil = lastOutput_ + std::chrono::milliseconds(kModelQuietMillis);
      if (std::chrono::steady_clock::now() >= quietUntil) {
        if (advanceModel()) {
          boost::asio::post(strand_, [self] { self->fanOut(); });
          return;
        }
        modelBehind_ = false;
      } else if (!quietTimerArmed_) {
        quietTimerArmed_ = true;
        quietTimer_.expires_at(quietUntil);
        quietTimer_.async_wait([self](const boost::system::error_code&) {
          self->quietTimerArmed_ = false;
          self->fanOut();
        });
      }
    }
    rawWait_ = rawOut_.WhenReadable([self] { boost::asio::post(self->strand_, [self] { self->fanOut(); }); });
    return;
  }
}

void registeredSession::endFanOut() {
  fanOutEnded_ = true;
  quietTimer_.cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& sub : subscribers_) sub->live.Close();
    subscribers_.clear();
  }
  fanOutsRunning.fetch_sub(1);
}

bool registeredSession::publish(const OutputChunk& chunk) {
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
    std::shared_ptr<registeredSession> self = shared_from_this();
    base::AsyncWait(room_, boost::asio::bind_executor(strand_, [self] { self->fanOut(); }));
    return false;
  }
  waitingForRoom_.store(false);
  // Offers never wait, so making them under the lock costs nothing and
  // keeps them apart from a release closing the same queue.
  for (auto& sub : subscribers_) {
    // A stream whose queue is full trails the fastest by a whole queue; it
    // would otherwise get a stream with a hole.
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
  return true;
}

bool registeredSession::advanceModel() {
  // A picture being drawn holds the model, and reads it on as far as it
  // needs; the strand does not wait for it.
  std::unique_lock<std::mutex> modelLock(modelMu_, std::try_to_lock);
  if (!modelLock.owns_lock()) return false;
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

registeredSession::picture registeredSession::pictureLocked(const ScreenRecording& rec,
                                                          std::pair<uint64_t, uint64_t> at) const {
  if (lastPicture_ && lastPictureAt_ == at) return lastPicture_;
  base::Result<std::string> text = model_.Render(rec, kSnapshotHistoryLines, kMaxSnapshotBytes);
  std::vector<OutputChunk> chunks;
  if (text.ok()) {
    chunks.push_back(std::make_shared<const std::string>(std::move(*text)));
  } else {
    // Without a screen model the recorded output itself redraws the screen.
    chunks.push_back(std::make_shared<const std::string>("\x1b" "c"));
    chunks.insert(chunks.end(), rec.chunks.begin(), rec.chunks.end());
  }
  lastPicture_ = std::make_shared<const std::vector<OutputChunk>>(std::move(chunks));
  lastPictureAt_ = at;
  return lastPicture_;
}

void registeredSession::askForPicture(const std::shared_ptr<subscriber>& sub) {
  sub->wantsPicture = false;
  sub->drawing = true;
  bool post;
  {
    std::lock_guard<std::mutex> lock(mu_);
    awaitingPicture_.push_back(sub);
    post = !drawQueued_;
    drawQueued_ = true;
  }
  if (!post) return;
  std::shared_ptr<registeredSession> self = shared_from_this();
  // A pool that refuses the job (it cannot start a thread) leaves the
  // picture to be drawn here rather than never.
  if (!picturePool().Post([self] { self->drawPictures(); })) drawPictures();
}

void registeredSession::drawPictures() {
  std::vector<std::shared_ptr<subscriber>> waiting;
  picture pic;
  {
    // The model is held from before the copy, so that nobody takes it past
    // the point the picture is drawn at.
    std::lock_guard<std::mutex> modelLock(modelMu_);
    ScreenRecording rec;
    std::pair<uint64_t, uint64_t> at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting.swap(awaitingPicture_);
      drawQueued_ = false;
      rec = recordingLocked();
      at = {published_, resizeCount_};
      // The picture covers everything published up to here; their live
      // queues take the rest.
      for (auto& sub : waiting) {
        sub->lagging = false;
        sub->discarding.store(false);
      }
      room_.Raise();
    }
    // A shell that has printed nothing yet needs no picture.
    if (!rec.chunks.empty()) pic = pictureLocked(rec, at);
  }
  std::shared_ptr<registeredSession> self = shared_from_this();
  boost::asio::post(strand_, [self, waiting = std::move(waiting), pic = std::move(pic)] {
    for (const auto& sub : waiting) {
      sub->drawing = false;
      if (pic) sub->out.insert(sub->out.end(), pic->begin(), pic->end());
      self->forward(sub);
    }
  });
}

void registeredSession::forward(const std::shared_ptr<subscriber>& sub) {
  // While its picture is drawn the forwarder waits for it alone.
  if (sub->finished || sub->drawing) return;
  if (sub->waitId != 0) {
    if (sub->waitOnStream) {
      sub->stream.CancelWait(sub->waitId);
    } else {
      sub->live.CancelWait(sub->waitId);
    }
    sub->waitId = 0;
  }
  std::shared_ptr<registeredSession> self = shared_from_this();
  auto resume = [self, sub] { boost::asio::post(self->strand_, [self, sub] { self->forward(sub); }); };
  for (;;) {
    while (!sub->out.empty() && !sub->gone) {
      switch (sub->stream.TrySendKeep(sub->out.front())) {
        case base::SendStatus::kSent:
          sub->out.pop_front();
          break;
        case base::SendStatus::kClosed:
          sub->gone = true;
          break;
        case base::SendStatus::kFull:
          // The caller has gone: what it would not take is not waited for.
          if (sub->released.IsRaised()) {
            sub->gone = true;
            break;
          }
          sub->waitOnStream = true;
          sub->waitId = sub->stream.WhenWritable(resume);
          return;
      }
    }
    if (sub->gone) break;
    if (sub->wantsPicture) {
      if (sub->released.IsRaised()) {
        sub->gone = true;
        break;
      }
      askForPicture(sub);
      return;
    }
    if (sub->liveEnded) break;
    std::optional<OutputChunk> c = sub->live.TryReceive();
    if (!c && sub->live.IsClosed()) c = sub->live.TryReceive();
    if (!c) {
      if (sub->live.IsClosed()) break;
      sub->waitOnStream = false;
      sub->waitId = sub->live.WhenReadable(resume);
      return;
    }
    if (waitingForRoom_.load()) wakeFanOut();
    if (*c != kResyncMark) {
      if (sub->discarding.load()) continue;
      sub->out.push_back(std::move(*c));
      continue;
    }
    // The reader has made room since it fell behind. What it has not taken
    // yet stays: it comes before the picture in order, and taking it away
    // under a reader that is reading would tear a hole into what it sees.
    sub->wantsPicture = true;
  }
  if (sub->gone) {
    while (sub->live.TryReceive()) {
    }
  }
  sub->out.clear();
  sub->stream.Close();
  sub->finished = true;
  forwardersRunning.fetch_sub(1);
}

OutputStream registeredSession::Output() {
  auto sub = std::make_shared<subscriber>(kStreamQueueCapacity);
  bool wasClosed;
  bool needsPicture;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wasClosed = closed_;
    // A shell that has printed nothing yet needs no picture.
    needsPicture = !replay_.empty();
    if (!closed_) {
      // Passed over by the fan-out until its picture is drawn, which shows
      // what is published meanwhile.
      sub->lagging = needsPicture;
      subscribers_.push_back(sub);
      room_.Raise();
    }
    outputs_.push_back(sub);
  }
  // A live queue that was never subscribed has no other closer.
  if (wasClosed) sub->live.Close();

  // Handed over before the forwarder first runs, on the strand.
  sub->wantsPicture = needsPicture;
  sub->liveEnded = wasClosed;
  std::shared_ptr<registeredSession> self = shared_from_this();
  forwardersRunning.fetch_add(1);
  boost::asio::post(strand_, [self, sub] { self->forward(sub); });
  return sub->stream;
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
  // A forwarder waiting for the reader to make room gives up now.
  std::shared_ptr<registeredSession> self = shared_from_this();
  boost::asio::post(strand_, [self, sub] { self->forward(sub); });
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
  resizeCount_++;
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
boost::asio::awaitable<base::Error> registeredSession::WriteInput(std::string_view data, base::Signal abort) {
  co_return co_await raw_->WriteInput(data, std::move(abort));
}

std::string registeredSession::Snapshot() {
  std::lock_guard<std::mutex> modelLock(modelMu_);
  ScreenRecording rec;
  std::pair<uint64_t, uint64_t> at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rec = recordingLocked();
    at = {published_, resizeCount_};
  }
  std::string out;
  for (const OutputChunk& c : *pictureLocked(rec, at)) out += *c;
  return out;
}

bool registeredSession::IsClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace terminal
