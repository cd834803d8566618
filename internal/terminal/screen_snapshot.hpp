// A picture of a terminal screen, drawn from the output that produced it.
#pragma once

#include <cstddef>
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
  std::vector<OutputChunk> chunks;
  // From chunks[first] on the terminal had `size`; in order of `first`.
  std::vector<std::pair<size_t, ScreenSize>> resizes;
};

// Text that draws, on a terminal of the recording's last size, what the
// recording leaves on the screen: it starts by resetting and clearing the
// terminal, then the lines that scrolled off (up to maxHistoryLines, oldest
// dropped first while the text would exceed maxBytes), the screen's rows with
// their colours and attributes (on the alternate screen when that is active),
// and ends with the cursor's position and visibility. Never empty.
base::Result<std::string> RenderScreenSnapshot(const ScreenRecording& rec, size_t maxHistoryLines, size_t maxBytes);

}  // namespace terminal
