#include "internal/client/redact.hpp"

#include <array>

namespace client {

namespace {

constexpr std::array<std::string_view, 4> kSecretNames = {"access_token", "refresh_token", "lan_token", "password"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` at `pos` holds `name` (ignoring case) and then a quote.
bool namedAt(std::string_view text, size_t pos, std::string_view name) {
  if (pos + name.size() >= text.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (lower(text[pos + i]) != name[i]) return false;
  }
  return text[pos + name.size()] == '"';
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    // A quote: is it the start of `"secret" : "`?
    size_t valueStart = std::string_view::npos;
    for (std::string_view name : kSecretNames) {
      if (!namedAt(text, i + 1, name)) continue;
      size_t j = i + 1 + name.size() + 1;
      while (j < text.size() && isSpace(text[j])) j++;
      if (j >= text.size() || text[j] != ':') break;
      j++;
      while (j < text.size() && isSpace(text[j])) j++;
      if (j < text.size() && text[j] == '"') valueStart = j + 1;
      break;
    }
    if (valueStart == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, valueStart - i));
    out.append(kRedacted);
    size_t k = valueStart;
    while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    if (k < text.size()) {
      out += '"';
      i = k + 1;
    } else {
      i = text.size();
    }
  }
  return out;
}

}  // namespace client
