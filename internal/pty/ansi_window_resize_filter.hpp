// Removes the terminal's "resize the window" requests from shell output.
#pragma once

#include <string>
#include <string_view>

namespace pty {

// Drops every complete ESC [ 8 ; rows ; cols t, so that a shell never resizes a
// client's terminal (clients size it themselves). A possible start of such a
// request at the end of a text is held back until the next text shows what it
// is; the held text is bounded (kMaxHeldResizeText), beyond which it passes
// through unchanged. Owned by one reader; not safe for concurrent use.
class ansiWindowResizeFilter {
 public:
  std::string Filter(std::string_view text);
  // Same, reusing the text's storage when nothing needs to change.
  std::string Filter(std::string&& text);

  // The held-back text, unchanged; clears it.
  std::string Flush();

  size_t Pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace pty
