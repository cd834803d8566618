// A picture of a terminal screen, drawn from the output that produced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/terminal/pty_session.hpp"

namespace terminal {

struct ScreenSize {
  int cols = 0;
  int rows = 0;
  friend bool operator==(const ScreenSize& a, const ScreenSize& b) { return a.cols == b.cols && a.rows == b.rows; }
};

// A shell's output as a terminal received it: the chunks in order, and the
// size the terminal had while each was written.
struct ScreenRecording {
  ScreenSize initial;
  // The number of chunks[0] in the shell's whole output.
  uint64_t firstChunk = 0;
  std::vector<OutputChunk> chunks;
  // From chunks[first] on the terminal had `size`; in order of `first`.
  std::vector<std::pair<size_t, ScreenSize>> resizes;
};

// Text that draws, on a terminal of the recording's last size, what the
// recording leaves on the screen: it starts by resetting and clearing the
// terminal, then the lines that scrolled off (up to maxHistoryLines), the
// screen's rows with their colours and attributes (on the alternate screen
// when that is active), and ends with the cursor's position and visibility.
// Never empty. Outside the alternate screen a terminal of another height
// shows the cursor on its own row, with the rows above it as far as they fit.
// maxBytes bounds the output message that carries the text (escaped for
// JSON, twice, and kSnapshotEnvelopeBytes for the rest): past it the history
// is drawn without its looks, then its oldest lines are left out, then the
// screen is drawn without its looks. The screen's characters always go in.
base::Result<std::string> RenderScreenSnapshot(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxBytes);

// A terminal screen kept from one picture to the next, so that a picture
// feeds only the output since the previous one (a shell's replay can hold
// megabytes, which the screen model takes a good part of a second to read).
// Not safe for concurrent use.
class ScreenModel {
 public:
  ScreenModel();
  ~ScreenModel();
  ScreenModel(const ScreenModel&) = delete;
  ScreenModel& operator=(const ScreenModel&) = delete;

  // As RenderScreenSnapshot, for recordings of one shell's output. When the
  // model has read a part of the recording's chunks already it reads only
  // the rest; otherwise it starts afresh.
  base::Result<std::string> Render(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxBytes);

  // Reads at most maxChunks of the recording's chunks that it has not read
  // yet, so that a later picture is quick; a picture's work in small steps.
  base::Error Feed(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxChunks);
  // The number of the next chunk the model would read.
  uint64_t Fed() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace terminal
