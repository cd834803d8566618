// Turns terminal output pieces, cut anywhere, into valid UTF-8 text chunks.
#pragma once

#include <string>
#include <string_view>

namespace pty {

// Holds back an incomplete character at the end of a piece until the next piece
// completes it; replaces bytes that are not valid UTF-8 with U+FFFD. Owned by one
// reader; not safe for concurrent use.
class utf8ChunkDecoder {
 public:
  // The text decoded so far; empty when the whole piece was held back. An
  // empty piece leaves held-back bytes in place.
  std::string Decode(std::string_view piece);

  // The held-back bytes, unchanged (possibly an incomplete sequence); clears them.
  std::string Flush();

  // Bytes held back now (0 to 3).
  size_t Pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace pty
