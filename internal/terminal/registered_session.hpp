// The shared session: one shell, many attached output streams, and a replay of
// its latest output for whoever attaches next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/steady_timer.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/screen_snapshot.hpp"

namespace terminal {

class registeredSession;

// Wraps a raw shell session and starts its fan-out task. The shared session
// owns the raw session from here on.
base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw);

// Fan-out and forwarder tasks of this process still running (tests wait for
// them to end).
size_t runningFanOuts();
size_t runningForwarders();

// Reads the raw session's single output stream (the fan-out task), keeps the
// latest maxReplayChunks chunks, and hands every chunk to each attached
// stream. The shell is paced to its fastest viewer: while every attached
// stream has plenty queued the fan-out stops reading, so the shell blocks on
// its own writes as on a real terminal, and a lone viewer loses nothing. A
// stream whose queue is full while another still takes output falls behind:
// its queued chunks are discarded and, once its reader makes room, it gets
// one picture of the current screen and then live output again, so no reader
// ever sees output with a hole. With no stream attached the shell is never
// held back.
// A new stream starts with the picture of the screen (when there has been
// output), then live chunks.
// The fan-out and the forwarders of one shared session run on one strand of
// the shared event loop; none of them blocks it: each waits for its queue
// (room, or an item) by asking to be resumed. Pictures are drawn off the
// loop, on a small pool of threads of their own; the streams that ask for one
// while the model is busy, and those that ask again before the shell prints
// or is resized, get the same picture, not a copy.
class registeredSession final : public PTYSession,
                                public SessionSnapshotter,
                                public OutputReleaser,
                                public ClosedReporter,
                                public std::enable_shared_from_this<registeredSession> {
 public:
  // The first call closes the raw session and returns its result; later calls
  // return no error. The session counts as closed once the raw output ends.
  base::Error Close() override;
  // A new stream: the screen picture, then live chunks, until the raw output
  // ends or the stream is released.
  OutputStream Output() override;
  // Passed to the raw session; a size it accepts is what the screen picture
  // lays out the following output at.
  base::Error Resize(int cols, int rows) override;
  base::Error Wait() override;
  base::Error Write(std::string_view data) override;
  boost::asio::awaitable<base::Error> WriteInput(std::string_view data, base::Signal abort) override;

  // Text that draws the current screen on a freshly reset terminal; built
  // from the replay, never empty. May take a while (the screen model reads
  // what it has not read yet): not for the event loop's threads.
  std::string Snapshot() override;
  // The caller stops reading `stream`. Its forwarder passes on what it can
  // without waiting and then ends; streams not handed out here are ignored.
  void ReleaseOutput(const OutputStream& stream) override;
  bool IsClosed() override;

  SessionSnapshotter* AsSnapshotter() override { return this; }
  OutputReleaser* AsOutputReleaser() override { return this; }
  ClosedReporter* AsClosedReporter() override { return this; }

  explicit registeredSession(std::shared_ptr<PTYSession> raw);

 private:
  friend base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw);
  friend struct registeredSessionTestPeer;  // reads queue sizes in tests

  // One attached stream, shared by the session and the stream's forwarder.
  struct subscriber {
    explicit subscriber(size_t capacity) : stream(capacity), live(capacity) {}
    // The forwarder's own state, used on the strand only: chunks for the
    // reader in order (a picture, or a live chunk waiting for room), the
    // queue it waits on, and how it ended.
    std::deque<OutputChunk> out;
    uint64_t waitId = 0;
    bool waitOnStream = false;
    bool liveEnded = false;
    bool gone = false;
    bool finished = false;
    // It needs a picture before its next live chunk; drawing: a picture is
    // being drawn for it, and its forwarder is resumed with it.
    bool wantsPicture = false;
    bool drawing = false;
    OutputStream stream;    // handed to the caller; closed by its forwarder
    OutputStream live;      // chunks handed over by the fan-out; closed by ReleaseOutput or the end of the fan-out
    base::Signal released;  // the caller has gone: its forwarder must not wait for it
    // Guarded by mu_. Set when the stream fell behind: it is passed over until
    // its forwarder has taken the resync mark and a fresh picture.
    bool lagging = false;
    // Set before the live queue is emptied for a resync, cleared with
    // lagging: a chunk the forwarder takes meanwhile may have been taken from
    // between discarded ones, so it is discarded too (the picture follows).
    std::atomic<bool> discarding{false};
  };

  // The fan-out, on the strand: publishes what the raw stream holds, and
  // asks to be resumed when it has more or when a stream has room again.
  void fanOut();
  // False when every viewer has plenty queued: the chunk waits, and the
  // fan-out is resumed once one of them makes room.
  bool publish(const OutputChunk& chunk);
  void endFanOut();
  // While the shell is quiet: one step of the screen model towards the
  // latest output. False when it had nothing left to read.
  bool advanceModel();
  // One stream's forwarder, on the strand: hands over as much as its reader
  // takes, then asks to be resumed.
  void forward(const std::shared_ptr<subscriber>& sub);
  // Under mu_: the stream falls behind.
  void fallBehindLocked(subscriber& sub);
  // Under mu_: what a picture of the screen is drawn from.
  ScreenRecording recordingLocked() const;
  // A picture, shared by whoever asks at the same output position.
  using picture = std::shared_ptr<const std::vector<OutputChunk>>;
  // Under modelMu_: the picture at `at` (the output published, and the
  // resizes seen, when `rec` was copied), the one drawn last when nothing
  // has happened since. When the screen model fails: a reset followed by the
  // recorded chunks themselves.
  picture pictureLocked(const ScreenRecording& rec, std::pair<uint64_t, uint64_t> at) const;
  // On the strand: `sub` waits for a picture; one drawing job runs for all
  // the streams that wait at once.
  void askForPicture(const std::shared_ptr<subscriber>& sub);
  // On the picture pool: draws one picture for every stream waiting, which
  // from then on take live chunks, and resumes their forwarders with it.
  void drawPictures();
  // Wakes a fan-out that waits for a stream to have room.
  void wakeFanOut();

  // Pictures come from one screen model that reads each chunk once, however
  // many viewers ask. Taken before mu_ when both are needed: held from the
  // copy of a recording to its picture, so the model never passes the point
  // a picture is drawn at.
  mutable std::mutex modelMu_;
  mutable ScreenModel model_;
  // Under modelMu_: the last picture and where it was drawn.
  mutable picture lastPicture_;
  mutable std::pair<uint64_t, uint64_t> lastPictureAt_{};

  const std::shared_ptr<PTYSession> raw_;

  // The fan-out's state, used on the strand only.
  base::Loop::Strand strand_;
  OutputStream rawOut_{1};
  OutputChunk toPublish_;  // waits for a viewer to make room
  uint64_t rawWait_ = 0;
  // When the raw stream last had output, and the timer that resumes the
  // fan-out once the shell has been quiet long enough for the screen model.
  std::chrono::steady_clock::time_point lastOutput_{};
  boost::asio::steady_timer quietTimer_;
  bool quietTimerArmed_ = false;
  // Output was published since the screen model last had nothing left to
  // read (a picture may have read it meanwhile: the next step then finds
  // nothing and clears this), so that the idle fan-out need not take the
  // model's lock to tell.
  bool modelBehind_ = false;
  bool fanOutEnded_ = false;

  // Guards every field below except waitingForRoom_ and closeCalled_. Lock
  // order: the registry's lock before this one; the queues' own locks after
  // it. Handing chunks to live queues and closing them both happen under it,
  // so a released or closed queue never receives another chunk.
  mutable std::mutex mu_;
  std::deque<OutputChunk> replay_;
  // Chunks published since the start; the replay holds the last of them.
  uint64_t published_ = 0;
  // The terminal size before the replay's first chunk, and the resizes since
  // (the count of chunks published before each), for the screen picture.
  ScreenSize replaySize_;
  std::deque<std::pair<uint64_t, ScreenSize>> resizes_;
  // Resizes since the start: with published_, where a picture is drawn.
  uint64_t resizeCount_ = 0;
  // Streams waiting for a picture, and whether a job to draw it is queued.
  std::vector<std::shared_ptr<subscriber>> awaitingPicture_;
  bool drawQueued_ = false;
  std::vector<std::shared_ptr<subscriber>> subscribers_;
  // Kept after the fan-out ends, so that a later release still frees a
  // forwarder that waits on a reader who has gone.
  std::vector<std::shared_ptr<subscriber>> outputs_;
  bool closed_ = false;
  // Close was called: the fan-out no longer waits for anyone, so the raw
  // output can run to its end.
  bool closing_ = false;
  // Raised when a stream gets room, a stream comes or goes, or the session
  // closes; replaced each time the fan-out starts waiting.
  base::Signal room_;

  // The fan-out is (about to start) waiting for room: forwarders then wake it
  // after each chunk they take.
  std::atomic<bool> waitingForRoom_{false};
  std::atomic<bool> closeCalled_{false};
};

}  // namespace terminal
