// Small ASCII helpers shared by the SDP and candidate parsers (private to this folder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.hpp"

namespace webrtc::sdp {

inline bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using base::EqualFold;
using base::ToLower;

// token-char of RFC 8866: visible ASCII except a few separators.
inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    switch (c) {
      case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
      case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Splits on runs of spaces and tabs.
inline std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace webrtc::sdp
