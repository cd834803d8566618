// A shell process on a terminal: the start parameters, the session interface
// shared by the POSIX pseudo-terminal and the Windows pseudo-console backends,
// and Start, which picks the backend of the platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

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
  // Runs first in Start; an error aborts the start before anything is created.
  std::function<base::Error()> Prepare;
};

// `value` when positive, else `fallback`.
int defaultDimension(int value, int fallback);

class Session {
 public:
  virtual ~Session() = default;

  // Sends input to the shell. Concurrent writes never interleave.
  virtual base::Error Write(std::string_view data) = 0;
  // The output stream: the same queue on every call, with exactly one reader
  // expected. It closes after the last chunk once the shell's output has ended.
  virtual OutputStream Output() = 0;
  // Resizes the terminal; non-positive sizes are ignored (no error).
  virtual base::Error Resize(int cols, int rows) = 0;
  // Blocks until the shell has ended. A wait failure goes to the first caller
  // only; everybody else gets no error.
  virtual base::Error Wait() = 0;
  // Ends the shell (its whole process group). ErrClosed when already closed,
  // including when the shell had ended on its own.
  virtual base::Error Close() = 0;
};

// Starts a shell session on this platform's backend. Nothing is left behind
// when it fails: no descriptor, handle or process.
base::Result<std::shared_ptr<Session>> Start(const Config& cfg);

}  // namespace pty
