#include "internal/pty/utf8_chunk_decoder.hpp"

#include "internal/base/utf8.hpp"

namespace pty {
namespace {

// The longest run of bytes at the start of `s` that is valid UTF-8 and needs no
// rework: ASCII bytes are taken in bulk, other characters one by one.
size_t validPrefix(std::string_view s) {
  size_t i = 0;
  uint32_t rune;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = base::DecodeRune(s.substr(i), rune);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

std::string utf8ChunkDecoder::Decode(std::string_view piece) {
  if (piece.empty()) return std::string();

  std::string joined;
  std::string_view data = piece;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(piece);
    data = joined;
  }
  pending_.clear();

  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    size_t ok = validPrefix(data.substr(i));
    out.append(data.substr(i, ok));
    i += ok;
    if (i >= data.size()) break;
    std::string_view rest = data.substr(i);
    if (base::IsIncompleteRunePrefix(rest)) {
      pending_.assign(rest);
      break;
    }
    // Not a valid character here: one replacement per offending byte.
    out.append("\xEF\xBF\xBD");
    i++;
  }
  return out;
}

std::string utf8ChunkDecoder::Flush() {
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace pty
