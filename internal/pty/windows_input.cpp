#include "internal/pty/windows_input.hpp"

#include "internal/base/utf8.hpp"

namespace pty {

std::string normalizeWindowsPTYInput(std::string_view text, bool& afterCR) {
  if (text.empty()) return std::string();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      if (!afterCR) out.push_back('\r');
    } else {
      out.push_back(c);
    }
    afterCR = c == '\r';
  }
  return out;
}

int16_t consoleDimension(int value) { return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)); }

base::Result<std::u16string> utf16FromUTF8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\0') return base::NewError("invalid argument");
    uint32_t rune;
    size_t n = base::DecodeRune(text.substr(i), rune);
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    i += n;
    if (rune >= 0x10000) {
      rune -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (rune >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (rune & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(rune));
    }
  }
  return out;
}

}  // namespace pty
