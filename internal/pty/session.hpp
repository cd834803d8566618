// A shell process on a terminal: the start parameters, the one session
// interface every shell consumer uses (the POSIX pseudo-terminal and Windows
// pseudo-console backends, and the shared sessions built on them), its optional
// capabilities, and Start, which picks the backend of the platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/error.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"

namespace pty {

// "pty session closed": Write, Resize and a second Close after the session has
// closed. Compare with Error::Is.
extern const base::Error ErrClosed;

// One piece of shell output: valid UTF-8 (only a session's very last chunk can
// end in an incomplete character), never empty. Immutable, so one chunk can be
// handed to any number of readers without copying.
using OutputChunk = std::shared_ptr<const std::string>;
using OutputStream = base::Channel<OutputChunk>;

struct Config {
  // Program to run; blank means the platform's default shell.
  std::string Shell;
  // Arguments; empty means the shell's default arguments (none on POSIX).
  std::vector<std::string> Args;
  // Initial size in character cells; 0 or negative means 120 x 40.
  int Cols = 0;
  int Rows = 0;
  // Runs first in Start once the shell has its place (see shell_place.hpp);
  // an error aborts the start before anything is created.
  std::function<base::Error()> Prepare;
};

// `value` when positive, else `fallback`.
int defaultDimension(int value, int fallback);

// Optional capabilities. A session offers one by returning itself from the
// matching accessor of Session; a plain shell offers none.

// A picture of the current screen, shown to a new viewer instead of a replay.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual std::string Snapshot() = 0;
};

// The caller no longer reads a stream it got from Output.
class OutputReleaser {
 public:
  virtual ~OutputReleaser() = default;
  virtual void ReleaseOutput(const OutputStream& stream) = 0;
};

// Whether the shell's output has ended.
class ClosedReporter {
 public:
  virtual ~ClosedReporter() = default;
  virtual bool IsClosed() = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  // Sends input to the shell and waits until it is written, for a caller
  // that may block. Concurrent writes never interleave.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends input to the shell from a coroutine, holding no thread: what the
  // terminal takes at once goes in where the caller is, the rest joins the
  // shell's bounded input queue, which the session writes as the shell reads.
  // Completes once all of `data` is written or queued (the caller keeps it
  // alive until then), so it waits only while that queue is full: a shell
  // that reads nothing holds back those who type into it and nobody else.
  // Input from all senders stays in order and never interleaves. A sender
  // that goes away while it waits raises `abort`: its input is dropped.
  // A session whose Write never waits may keep this default, which calls it.
  virtual boost::asio::awaitable<base::Error> WriteInput(std::string_view data, base::Signal abort);
  // A stream of the shell's output chunks, in order; it closes after the last
  // chunk once the shell's output has ended. A plain shell hands out the same
  // queue on every call, with exactly one reader expected; a session that
  // offers OutputReleaser hands out a new stream per call.
  virtual OutputStream Output() = 0;
  // Resizes the terminal; non-positive sizes are ignored (no error).
  virtual base::Error Resize(int cols, int rows) = 0;
  // Blocks until the shell has ended. A wait failure goes to the first caller
  // only; everybody else gets no error.
  virtual base::Error Wait() = 0;
  // Ends the shell (its whole process group). ErrClosed when already closed,
  // including when the shell had ended on its own.
  virtual base::Error Close() = 0;

  // The strand of the shared loop on which the output queue is filled, when
  // there is one: a reader that runs on the same strand takes each chunk
  // without a hand-off to another thread. Null otherwise.
  virtual const base::Loop::Strand* OutputStrand() const { return nullptr; }

  // The optional capabilities: null when the session does not offer one.
  virtual Snapshotter* AsSnapshotter() { return nullptr; }
  virtual OutputReleaser* AsOutputReleaser() { return nullptr; }
  virtual ClosedReporter* AsClosedReporter() { return nullptr; }
};

// Starts a shell session on this platform's backend. Nothing is left behind
// when it fails: no descriptor, handle or process. ErrTooManyShells when the
// process already holds maxShells() of them.
base::Result<std::shared_ptr<Session>> Start(const Config& cfg);

}  // namespace pty
