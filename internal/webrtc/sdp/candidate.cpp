#include "internal/webrtc/sdp/candidate.hpp"

#include <charconv>

#include "internal/webrtc/sdp/socket_api.hpp"
#include "internal/webrtc/sdp/text.hpp"

namespace webrtc::sdp {
namespace {

base::Error invalid(std::string_view why) {
  return base::NewError("invalid candidate: " + std::string(why));
}

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839 section 5.1).
bool isIceChars(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// An IP literal, or a host name (mDNS names are "<uuid>.local").
bool isConnectionAddress(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::string z(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    return true;
  }
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// byte-string (RFC 4566): any byte but NUL, CR and LF. Space and tab already split fields.
bool isByteString(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string_view Candidate::Extension(std::string_view key) const {
  for (const auto& [k, v] : extensions) {
    if (k == key) return v;
  }
  return {};
}

bool Candidate::IsMdns() const {
  constexpr std::string_view suffix = ".local";
  return address.size() > suffix.size() &&
         EqualFold(std::string_view(address).substr(address.size() - suffix.size()), suffix);
}

base::Result<Candidate> ParseCandidate(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  constexpr std::string_view prefix = "candidate:";
  if (text.size() < prefix.size() || !EqualFold(text.substr(0, prefix.size()), prefix)) {
    return invalid("missing candidate: prefix");
  }
  text.remove_prefix(prefix.size());
  std::vector<std::string_view> f = splitFields(text);
  if (f.size() < 8) return invalid("too few fields");

  Candidate c;
  if (f[0].empty() || f[0].size() > 32 || !isIceChars(f[0])) return invalid("bad foundation");
  c.foundation = std::string(f[0]);
  unsigned component = 0;
  if (!parseNumber(f[1], component) || component < 1 || component > 256) {
    return invalid("bad component id");
  }
  c.component = static_cast<int>(component);
  if (!isToken(f[2])) return invalid("bad transport");
  c.transport = ToLower(f[2]);
  if (!parseNumber(f[3], c.priority)) return invalid("bad priority");
  if (!isConnectionAddress(f[4])) return invalid("bad address");
  c.address = std::string(f[4]);
  if (!parseNumber(f[5], c.port)) return invalid("bad port");
  if (!EqualFold(f[6], "typ")) return invalid("missing typ");
  if (!isToken(f[7])) return invalid("bad candidate type");
  c.type = ToLower(f[7]);

  bool haveRaddr = false, haveRport = false;
  for (size_t i = 8; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return invalid("extension without value");
    std::string_view key = f[i], value = f[i + 1];
    if (!isToken(key)) return invalid("bad extension name");
    if (!isByteString(value)) return invalid("bad extension value");
    if (EqualFold(key, "raddr")) {
      if (haveRaddr || !isConnectionAddress(value)) return invalid("bad raddr");
      c.relatedAddress = std::string(value);
      haveRaddr = true;
    } else if (EqualFold(key, "rport")) {
      if (haveRport || !parseNumber(value, c.relatedPort)) return invalid("bad rport");
      haveRport = true;
    } else if (EqualFold(key, "tcptype")) {
      if (!c.tcpType.empty() || !isToken(value)) return invalid("bad tcptype");
      c.tcpType = ToLower(value);
    } else {
      c.extensions.emplace_back(std::string(key), std::string(value));
    }
  }
  if (haveRport && !haveRaddr) return invalid("rport without raddr");
  return c;
}

std::string FormatCandidate(const Candidate& c) {
  std::string out = "candidate:";
  out += c.foundation;
  out += ' ';
  out += std::to_string(c.component);
  out += ' ';
  out += c.transport;
  out += ' ';
  out += std::to_string(c.priority);
  out += ' ';
  out += c.address;
  out += ' ';
  out += std::to_string(c.port);
  out += " typ ";
  out += c.type;
  if (!c.relatedAddress.empty()) {
    out += " raddr ";
    out += c.relatedAddress;
    out += " rport ";
    out += std::to_string(c.relatedPort);
  }
  if (!c.tcpType.empty()) {
    out += " tcptype ";
    out += c.tcpType;
  }
  for (const auto& [k, v] : c.extensions) {
    out += ' ';
    out += k;
    out += ' ';
    out += v;
  }
  return out;
}

}  // namespace webrtc::sdp
