// Shell output as WebSocket "output" messages, escaped once per chunk and
// shared by every viewer of the session: a viewer adds only its own ids.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace terminal {

// One chunk of output with its text escaped for a JSON string. Immutable once
// made, so any number of viewers may write it at the same time.
class EncodedOutput {
 public:
  explicit EncodedOutput(std::string_view text);

  // The pieces of the output message for a viewer whose ids gave `tail`
  // (OutputMessageTail), in order: joined, they are EncodeOutputMessage of
  // this chunk as both "data" and "text" with those ids. The escaped text
  // appears twice without being copied. Empty views stand for nothing.
  std::array<std::string_view, 5> Parts(std::string_view tail) const;

  // The escaped text alone, without quotes.
  const std::string& Escaped() const { return escaped_; }

 private:
  std::string escaped_;
  bool empty_;  // "data" is left out of an empty chunk's message
};

// What follows the escaped text in every output message to a viewer with
// these ids: the closing quote, the ids that are set, the closing brace.
// Made once per viewer.
std::string OutputMessageTail(std::string_view sessionID, std::string_view taskID);

// The encoding of `chunk`: the first viewer to ask makes it, the others get
// the same object (waiting for it if it is being made). Recent chunks are
// remembered in a small fixed table keyed by the chunk's identity, so a viewer
// far behind the others may find its chunk gone and encode it again.
// (`chunk` is an OutputChunk.)
std::shared_ptr<const EncodedOutput> SharedEncodedOutput(const std::shared_ptr<const std::string>& chunk);

}  // namespace terminal
