// Small UTF-8 helpers shared by the quoting, the output decoder and the
// data-channel chunking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes one well-formed UTF-8 sequence at the start of `s` into `rune` and
// returns its length, or 0 when the bytes there are not a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, uint32_t& rune);

// True when `s` starts with a proper prefix of a valid multi-byte sequence,
// that is, more bytes could still complete it.
bool IsIncompleteRunePrefix(std::string_view s);

bool IsValidUTF8(std::string_view s);

// Replaces every invalid byte with U+FFFD, the way a lenient decoder does.
std::string ToValidUTF8(std::string_view s);

void AppendRune(std::string& out, uint32_t rune);

// A conservative "printable" test for non-ASCII characters: control characters,
// separators and format characters are not printable.
bool IsPrintableRune(uint32_t rune);

}  // namespace base
