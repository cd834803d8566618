// What the terminal services need of a shell session, the optional operations
// a session may also offer, and the factory of shells.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/channel.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/terminal/session_info.hpp"

namespace terminal {

// One piece of shell output, never empty. Immutable and shared: a chunk fanned
// out to many streams is the same object in all of them.
using OutputChunk = std::shared_ptr<const std::string>;
// The receive side of a queue of output chunks. It closes after the last chunk.
using OutputStream = base::Channel<OutputChunk>;

class PTYSession {
 public:
  virtual ~PTYSession() = default;
  // Ends the shell; its output stream closes after the last chunk.
  virtual base::Error Close() = 0;
  // A stream of the shell's output chunks, in order.
  virtual OutputStream Output() = 0;
  // Non-positive sizes are ignored.
  virtual base::Error Resize(int cols, int rows) = 0;
  // Blocks until the shell has ended; no error after a normal end.
  virtual base::Error Wait() = 0;
  virtual base::Error Write(std::string_view data) = 0;
};

// Optional operations. A session offers one by also deriving from its
// interface; callers ask with the Try* helpers below.

// A picture of the current screen, shown to a new client instead of the replay.
class SessionSnapshotter {
 public:
  virtual ~SessionSnapshotter() = default;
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

// The session's snapshot, or nullopt when it offers none.
std::optional<std::string> TrySnapshot(PTYSession& session);
// Releases `stream` when the session offers releasing; false when it does not.
bool TryReleaseOutput(PTYSession& session, const OutputStream& stream);
// Whether the session's output has ended, or nullopt when it cannot tell.
std::optional<bool> TryIsClosed(PTYSession& session);

// Makes a new shell for an attachment.
using NewSessionFunc = std::function<base::Result<std::shared_ptr<PTYSession>>(const SessionInfo& info)>;

}  // namespace terminal
