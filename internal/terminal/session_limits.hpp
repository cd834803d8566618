// Capacities of the shared sessions, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/pty/constants.hpp"

namespace terminal {

// Output chunks a shared session keeps for a new attachment. Counted in
// chunks (one read of the shell each), not bytes.
inline constexpr size_t maxReplayChunks = 2000;

// Each attached output stream has two queues of this size: the live queue
// that the fan-out hands chunks to and the stream queue its reader takes them
// from. A stream whose live queue is full when the fan-out hands on a chunk
// has fallen behind and is brought back with a picture of the screen.
inline constexpr size_t kStreamQueueCapacity = 256;

// The fan-out waits while every stream's live queue holds at least this many
// chunks: the shell is paced to its fastest viewer. A stream therefore falls
// behind only once it trails the fastest one by the rest of its live queue,
// never because two viewers that keep up take turns being a chunk ahead.
inline constexpr size_t kPaceChunks = kStreamQueueCapacity / 2;

// The largest screen a client may ask for. Larger sizes are clamped to it
// before they reach the terminal: a pseudo-terminal takes only 16 bits (65536
// columns wrapped to 0) and the screen model keeps a cell for each position.
inline constexpr int kMaxTerminalCols = 1000;
inline constexpr int kMaxTerminalRows = 500;

// A client's positive size, clamped to the limits above.
constexpr int ClampTerminalCols(int64_t cols) {
  return cols > kMaxTerminalCols ? kMaxTerminalCols : static_cast<int>(cols);
}
constexpr int ClampTerminalRows(int64_t rows) {
  return rows > kMaxTerminalRows ? kMaxTerminalRows : static_cast<int>(rows);
}

// Lines that scrolled off the screen which a screen picture carries, so that
// a viewer who joins late can still scroll back a little.
inline constexpr size_t kSnapshotHistoryLines = 1000;

// Largest message that carries a screen picture (its text escaped for JSON
// and written twice, as "data" and "text"): a new viewer gets the current
// screen quickly even over a slow link, and viewers that read nothing hold
// little; a picture of plain text stays within the 64 KiB of text that
// pictures were held to before they counted their message. Past it the
// history loses its colours and attributes, then its oldest lines; then the
// screen loses its colours and attributes. The
// screen's characters always go in whole, as a viewer must see what the
// shell shows: a screen whose text alone is larger is sent as that text,
// blanks at the ends of rows and below the cursor left out (the largest
// screen of four-byte characters is 2 MB of text, 4 MB carried).
inline constexpr size_t kMaxSnapshotBytes = 128 * 1024;

// Of kMaxSnapshotBytes, the room kept for the message's keys and the
// viewer's ids, which the picture is drawn without.
inline constexpr size_t kSnapshotEnvelopeBytes = 1024;

// Threads that draw screen pictures, for all shared sessions: a picture of
// the largest screen after a flood takes the model a good part of a second,
// which no thread of the event loop may spend. Each session has at most one
// drawing job queued (every stream waiting then gets its picture), so the
// queue holds one per session that a process may serve.
inline constexpr size_t kPictureThreads = 2;
inline constexpr size_t kPictureQueue = 1024;
inline constexpr const char* kPictureThreadName = "term-picture";

// Chunks the screen model reads in one step while the shell is quiet, so that
// a new viewer's picture is ready at once; small enough (at most 128 KiB, a
// few milliseconds) not to delay output that arrives meanwhile.
inline constexpr size_t kModelStepChunks = 32;

// How long the shell must have been quiet before the screen model reads on.
// While output flows the viewers' streams get the loop to themselves (the
// model reads far slower than a shell prints); a picture needed meanwhile
// reads the rest itself, at most a replay's worth.
inline constexpr int kModelQuietMillis = 50;

// The size a shell starts at when no viewer has resized it yet.
inline constexpr int kDefaultScreenCols = pty::kDefaultCols;
inline constexpr int kDefaultScreenRows = pty::kDefaultRows;

}  // namespace terminal
