#include "internal/pty/ansi_window_resize_filter.hpp"

#include <cstring>

#include "internal/pty/constants.hpp"

namespace pty {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPrefix = "\x1b[8;";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ansiWindowResizeFilter::Filter(std::string&& text) {
  if (pending_.empty() && std::memchr(text.data(), kEsc, text.size()) == nullptr) return std::move(text);
  return Filter(std::string_view(text));
}

std::string ansiWindowResizeFilter::Filter(std::string_view text) {
  if (text.empty() && pending_.empty()) return std::string();

  std::string joined;
  std::string_view data = text;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(text);
    data = joined;
  }
  pending_.clear();

  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  const size_t n = data.size();
  // Holding is allowed only while the held text stays within the bound; a
  // longer run is treated as what it is so far: not a resize request.
  auto hold = [&](size_t from) {
    if (n - from > kMaxHeldResizeText) return false;
    pending_.assign(data.substr(from));
    return true;
  };

  while (i < n) {
    const char* p = static_cast<const char*>(std::memchr(data.data() + i, kEsc, n - i));
    if (p == nullptr) {
      out.append(data.substr(i));
      break;
    }
    size_t esc = static_cast<size_t>(p - data.data());
    out.append(data.substr(i, esc - i));
    i = esc;

    std::string_view rest = data.substr(i);
    if (rest.size() < kPrefix.size() && kPrefix.substr(0, rest.size()) == rest) {
      if (hold(i)) break;
    } else if (rest.substr(0, kPrefix.size()) == kPrefix) {
      size_t j = i + kPrefix.size();
      while (j < n && isDigit(data[j])) j++;
      if (j == n) {
        if (hold(i)) break;
      } else if (j > i + kPrefix.size() && data[j] == ';') {
        size_t k = j + 1;
        while (k < n && isDigit(data[k])) k++;
        if (k == n) {
          if (hold(i)) break;
        } else if (k > j + 1 && data[k] == 't') {
          i = k + 1;
          continue;
        }
      }
    }
    // Not a resize request (or too long to wait for): the ESC passes alone and
    // what follows is walked as ordinary bytes.
    out.push_back(kEsc);
    i++;
  }
  return out;
}

std::string ansiWindowResizeFilter::Flush() {
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace pty
