// Sizes, limits and intervals of the shell sessions, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace pty {

// Largest single read from the terminal; one read becomes at most one chunk.
inline constexpr size_t kReadBufferSize = 4096;

// Output chunks a session buffers before its reader stops reading and the
// terminal pushes back on the shell.
inline constexpr size_t kOutputQueueCapacity = 32;

// The wait result: exactly one value, so its sender never blocks.
inline constexpr size_t kDoneQueueCapacity = 1;

// Shells this process runs at once unless the agent is told otherwise. Each
// holds a terminal pair (or a pseudo console and its pipes), a process and
// the descriptors its watching takes: without a bound, clients opening new
// slots would exhaust the process's descriptors and every later start, of
// any route, would fail until a restart.
inline constexpr size_t kDefaultMaxShells = 64;

// Terminal size when the configuration gives none.
inline constexpr int kDefaultCols = 120;
inline constexpr int kDefaultRows = 40;

// Longest text the resize filter holds back while it waits to see whether a
// possible resize request completes. A real request is at most a dozen bytes;
// beyond this the held text passes through unchanged, so a stream of digits
// after "ESC [ 8 ;" cannot grow memory without end.
inline constexpr size_t kMaxHeldResizeText = 64;

// After Close hangs up the shell, how long it gets before its process group is
// killed outright.
inline constexpr std::chrono::milliseconds kHangupGrace{500};

// After the shell has ended, how long the reader may still wait for the
// terminal to report its end (another process can keep the terminal open)
// before it takes what is buffered and stops.
inline constexpr std::chrono::milliseconds kDrainGrace{2000};

// Bytes the reader still takes once it is told to stop: far more than a
// terminal buffers, so nothing the shell wrote is cut off, yet a bound for a
// process that keeps the terminal open and never stops writing.
inline constexpr size_t kMaxDrainBytes = 1 << 20;

// Windows: how long a failed start waits for the suspended shell it
// terminated to be gone before it reports the failure. A suspended process
// ends at once; the bound only keeps a broken system from hanging the caller.
inline constexpr std::chrono::milliseconds kSuspendedShellEndWait{5000};

}  // namespace pty
