#include "internal/client/redact.hpp"

#include <array>

namespace client {

namespace {

// TURN servers' "username" and "credential" are secrets of the same kind as
// the tokens: anyone holding them can relay through the server.
constexpr std::array<std::string_view, 6> kSecretNames = {"access_token", "refresh_token", "lan_token",
                                                          "password",     "credential",    "username"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The quote at `pos`: a plain `"`, or `\"` inside JSON that was itself quoted
// as a string (an upstream answer embedded in a message). Returns its length, 0 for none.
size_t quoteAt(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '"') return 1;
  if (pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == '"') return 2;
  return 0;
}

// True when `text` at `pos` holds `name` (ignoring case) and then the same quote `q`.
bool namedAt(std::string_view text, size_t pos, std::string_view name, std::string_view q) {
  if (pos + name.size() + q.size() > text.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (lower(text[pos + i]) != name[i]) return false;
  }
  return text.substr(pos + name.size(), q.size()) == q;
}

// The end of a string value that starts at `k`, closed by quote `q`; text.size() when unclosed.
size_t valueEnd(std::string_view text, size_t k, std::string_view q) {
  while (k < text.size()) {
    if (q.size() == 1) {
      if (text[k] == '"') return k;
      k += text[k] == '\\' ? 2 : 1;
    } else {
      // Inside quoted JSON an escaped backslash is two backslashes, and the
      // closing quote is a backslash and a quote.
      if (text.substr(k, 2) == "\\\\") {
        k += 2;
      } else if (text.substr(k, 2) == q) {
        return k;
      } else {
        k++;
      }
    }
  }
  return text.size();
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t ql = quoteAt(text, i);
    if (ql == 0) {
      out += text[i++];
      continue;
    }
    std::string_view q = text.substr(i, ql);
    // A quote: is it the start of `"secret" : "`?
    size_t valueStart = std::string_view::npos;
    for (std::string_view name : kSecretNames) {
      if (!namedAt(text, i + ql, name, q)) continue;
      size_t j = i + ql + name.size() + ql;
      while (j < text.size() && isSpace(text[j])) j++;
      if (j >= text.size() || text[j] != ':') break;
      j++;
      while (j < text.size() && isSpace(text[j])) j++;
      if (text.substr(j, ql) == q) valueStart = j + ql;
      break;
    }
    if (valueStart == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, valueStart - i));
    out.append(kRedacted);
    size_t k = valueEnd(text, valueStart, q);
    if (k < text.size()) {
      out.append(q);
      i = k + ql;
    } else {
      i = text.size();
    }
  }
  return out;
}

}  // namespace client
