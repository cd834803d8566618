// The shared session: one shell, many attached output streams, and a replay of
// its latest output for whoever attaches next.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminal/pty_session.hpp"

namespace terminal {

class registeredSession;

// Wraps a raw shell session and starts its fan-out task. The shared session
// owns the raw session from here on.
base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw);

// Reads the raw session's single output stream (the fan-out task), keeps the
// latest maxReplayChunks chunks, and offers every chunk to each attached
// stream without ever waiting: a full stream loses that chunk, nobody else
// does. Each Output call gets a stream of its own that starts with the replay
// (or the raw session's snapshot) and continues with live output.
class registeredSession final : public PTYSession,
                                public SessionSnapshotter,
                                public OutputReleaser,
                                public ClosedReporter,
                                public std::enable_shared_from_this<registeredSession> {
 public:
  // The first call closes the raw session and returns its result; later calls
  // return no error. The session counts as closed once the raw output ends.
  base::Error Close() override;
  // A new stream: the replay (or snapshot), then live chunks, until the raw
  // output ends or the stream is released.
  OutputStream Output() override;
  base::Error Resize(int cols, int rows) override;
  base::Error Wait() override;
  base::Error Write(std::string_view data) override;

  // The raw session's snapshot if it offers one, else the empty text.
  std::string Snapshot() override;
  // The caller stops reading `stream`. Its forwarder passes on what it can
  // without waiting and then ends; streams not handed out here are ignored.
  void ReleaseOutput(const OutputStream& stream) override;
  bool IsClosed() override;

  explicit registeredSession(std::shared_ptr<PTYSession> raw);

 private:
  friend base::Result<std::shared_ptr<registeredSession>> newRegisteredSession(std::shared_ptr<PTYSession> raw);
  friend struct registeredSessionTestPeer;  // reads queue sizes in tests

  struct outputEntry {
    OutputStream stream;    // handed to the caller; closed by its forwarder
    OutputStream live;      // offered chunks; closed by ReleaseOutput or the end of the fan-out
    base::Signal released;  // the caller has gone: its forwarder must not wait for it
  };

  void readOutput();
  void publish(const OutputChunk& chunk);

  const std::shared_ptr<PTYSession> raw_;

  // Guards replay_, subscribers_, outputs_ and closed_. Lock order: the
  // registry's lock before this one; the queues' own locks after it. Offers
  // to live queues and their closing both happen under it, so a released or
  // closed queue never receives another chunk.
  std::mutex mu_;
  std::deque<OutputChunk> replay_;
  std::vector<OutputStream> subscribers_;
  // Kept after the fan-out ends, so that a later release still frees a
  // forwarder that waits on a reader who has gone.
  std::vector<outputEntry> outputs_;
  bool closed_ = false;

  std::atomic<bool> closeCalled_{false};
};

}  // namespace terminal
