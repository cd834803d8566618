#include "internal/webrtc/sdp/sdp.hpp"

#include <charconv>
#include <cstdio>
#include <random>

#include "internal/base/log.hpp"
#include "internal/webrtc/sdp/socket_api.hpp"
#include "internal/webrtc/sdp/text.hpp"

namespace webrtc::sdp {
namespace {

constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";
constexpr std::string_view kSha256 = "sha-256";
constexpr size_t kSha256Size = 32;

// RFC 8839 section 5.4: ufrag 4..256 and pwd 22..256 ice-chars.
constexpr size_t kMinUfragLength = 4;
constexpr size_t kMinPwdLength = 22;
constexpr size_t kMaxIceCredentialLength = 256;
constexpr size_t kMaxMidLength = 256;

base::Error sdpError(std::string why) { return base::NewError("sdp: " + why); }

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Visible ASCII only: these fields are echoed into answers.
bool isVisible(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool isIceChars(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// Splits "name:value" of an a= line; a flag attribute has an empty value.
void splitAttribute(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    name = line;
    value = {};
  } else {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The ICE, DTLS and SCTP attributes that may stand at session level or in a section.
struct TransportAttributes {
  std::string iceUfrag;
  std::string icePwd;
  std::vector<std::string> iceOptions;
  std::vector<Fingerprint> fingerprints;
  std::string setup;
};

// Handles an attribute valid at both levels; false when it is not one of them.
base::Result<bool> parseTransportAttribute(std::string_view name, std::string_view value,
                                           TransportAttributes& t) {
  if (name == "ice-ufrag") {
    t.iceUfrag = std::string(trim(value));
  } else if (name == "ice-pwd") {
    t.icePwd = std::string(trim(value));
  } else if (name == "ice-options") {
    t.iceOptions.clear();
    for (std::string_view o : splitFields(value)) t.iceOptions.emplace_back(o);
  } else if (name == "fingerprint") {
    std::vector<std::string_view> f = splitFields(value);
    if (f.size() != 2 || !isToken(f[0])) return sdpError("invalid fingerprint attribute");
    Fingerprint fp;
    fp.algorithm = ToLower(f[0]);
    fp.value = std::string(f[1]);
    for (char& c : fp.value) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    t.fingerprints.push_back(std::move(fp));
  } else if (name == "setup") {
    t.setup = ToLower(trim(value));
  } else {
    return false;
  }
  return true;
}

struct RawSection {
  MediaSection section;
  TransportAttributes transport;
  bool haveSctpPort = false;
  bool haveSctpmap = false;
};

base::Result<RawSection> parseMediaLine(std::string_view value) {
  std::vector<std::string_view> f = splitFields(value);
  if (f.size() < 4) return sdpError("invalid m= line");
  RawSection raw;
  MediaSection& m = raw.section;
  for (std::string_view field : f) {
    if (!isVisible(field)) return sdpError("invalid m= line");
  }
  if (!isToken(f[0])) return sdpError("invalid m= line");
  m.media = std::string(f[0]);
  std::string_view port = f[1];
  if (size_t slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
  if (!parseNumber(port, m.port)) return sdpError("invalid m= line port");
  m.proto = std::string(f[2]);
  for (size_t i = 3; i < f.size(); ++i) m.fmts.emplace_back(f[i]);
  m.rejected = m.port == 0;
  return raw;
}

base::Error parseMediaAttribute(std::string_view name, std::string_view value, RawSection& raw) {
  MediaSection& m = raw.section;
  if (name == "mid") {
    // RFC 8843 section 15: a mid is a token; it is echoed in the answer's BUNDLE group.
    if (!isToken(trim(value)) || trim(value).size() > kMaxMidLength) return sdpError("invalid mid");
    m.mid = std::string(trim(value));
  } else if (name == "sctp-port") {
    if (!parseNumber(trim(value), m.sctpPort) || m.sctpPort == 0) {
      return sdpError("invalid sctp-port");
    }
    raw.haveSctpPort = true;
  } else if (name == "sctpmap") {
    // Older form: a=sctpmap:<port> webrtc-datachannel <streams>.
    std::vector<std::string_view> f = splitFields(value);
    uint16_t port = 0;
    if (f.size() < 2 || !parseNumber(f[0], port) || port == 0) return sdpError("invalid sctpmap");
    if (f[1] == kDataChannelFormat) {
      raw.haveSctpmap = true;
      if (!raw.haveSctpPort) m.sctpPort = port;
    }
  } else if (name == "max-message-size") {
    if (!parseNumber(trim(value), m.maxMessageSize)) return sdpError("invalid max-message-size");
  } else if (name == "candidate") {
    std::string line = "candidate:";
    line += value;
    base::Result<Candidate> c = ParseCandidate(line);
    if (c.ok()) {
      m.candidates.push_back(std::move(c).value());
    } else {
      ++m.invalidCandidates;
    }
  } else if (name == "end-of-candidates") {
    m.endOfCandidates = true;
  }
  return {};
}

// True for the m-line forms this stack serves.
bool dataChannelForm(const MediaSection& m) {
  if (m.media != "application" || m.fmts.empty()) return false;
  if (m.proto == "UDP/DTLS/SCTP") return m.fmts[0] == kDataChannelFormat;
  uint16_t port = 0;
  if (m.proto == "DTLS/SCTP") return parseNumber(m.fmts[0], port) && port != 0;
  return false;
}

base::Error validateDataSection(MediaSection& m, const std::vector<Fingerprint>& fingerprints) {
  if (m.iceUfrag.empty()) return sdpError("missing ice-ufrag");
  if (m.iceUfrag.size() < kMinUfragLength || m.iceUfrag.size() > kMaxIceCredentialLength ||
      !isIceChars(m.iceUfrag)) {
    return sdpError("invalid ice-ufrag");
  }
  if (m.icePwd.empty()) return sdpError("missing ice-pwd");
  if (m.icePwd.size() < kMinPwdLength || m.icePwd.size() > kMaxIceCredentialLength ||
      !isIceChars(m.icePwd)) {
    return sdpError("invalid ice-pwd");
  }
  if (fingerprints.empty()) return sdpError("missing fingerprint");
  const Fingerprint* chosen = nullptr;
  for (const Fingerprint& fp : fingerprints) {
    if (fp.algorithm == kSha256) {
      chosen = &fp;
      break;
    }
  }
  if (chosen == nullptr) {
    return sdpError("unsupported fingerprint algorithm " + fingerprints.front().algorithm);
  }
  base::Result<std::string> digest = ParseFingerprintValue(chosen->value);
  if (!digest.ok() || digest->size() != kSha256Size) return sdpError("invalid fingerprint");
  m.fingerprint = *chosen;
  if (!m.setup.empty() && m.setup != "actpass" && m.setup != "active" && m.setup != "passive" &&
      m.setup != "holdconn") {
    return sdpError("invalid setup " + m.setup);
  }
  return {};
}

std::string randomSessionId() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) | rd();
  // A positive 63-bit number, as RFC 8866 section 5.2 suggests for NTP-free ids.
  return std::to_string((v >> 1) | 1);
}

// The default candidate (RFC 8839 section 4.2.1.2): the highest-priority UDP candidate
// of component 1 with an IP literal address; port 9 and 0.0.0.0 when there is none.
void defaultCandidate(const std::vector<Candidate>& candidates, std::string& cline,
                      uint16_t& port) {
  cline = "IN IP4 0.0.0.0";
  port = 9;
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (c.component != 1 || c.transport != "udp") continue;
    if (best == nullptr || c.priority > best->priority) best = &c;
  }
  if (best == nullptr) return;
  unsigned char buf[16];
  if (inet_pton(AF_INET, best->address.c_str(), buf) == 1) {
    cline = "IN IP4 " + best->address;
  } else if (inet_pton(AF_INET6, best->address.c_str(), buf) == 1) {
    cline = "IN IP6 " + best->address;
  } else {
    return;
  }
  port = best->port;
}

struct DataSectionParams {
  std::string mid;
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  std::string setup;
  uint16_t sctpPort;
  uint64_t maxMessageSize;
  const std::vector<Candidate>* candidates;
  bool endOfCandidates;
  bool legacy;
};

void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

void appendDataSection(std::string& out, const DataSectionParams& p) {
  std::string cline;
  uint16_t port = 9;
  defaultCandidate(*p.candidates, cline, port);
  if (p.legacy) {
    appendLine(out, "m=application " + std::to_string(port) + " DTLS/SCTP " +
                        std::to_string(p.sctpPort));
  } else {
    appendLine(out, "m=application " + std::to_string(port) + " UDP/DTLS/SCTP webrtc-datachannel");
  }
  appendLine(out, "c=" + cline);
  for (const Candidate& c : *p.candidates) appendLine(out, "a=" + FormatCandidate(c));
  appendLine(out, "a=ice-ufrag:" + p.iceUfrag);
  appendLine(out, "a=ice-pwd:" + p.icePwd);
  appendLine(out, "a=ice-options:trickle");
  appendLine(out, "a=fingerprint:" + p.fingerprint.algorithm + " " + p.fingerprint.value);
  appendLine(out, "a=setup:" + p.setup);
  if (!p.mid.empty()) appendLine(out, "a=mid:" + p.mid);
  if (p.legacy) {
    appendLine(out, "a=sctpmap:" + std::to_string(p.sctpPort) + " webrtc-datachannel 1024");
  } else {
    appendLine(out, "a=sctp-port:" + std::to_string(p.sctpPort));
  }
  appendLine(out, "a=max-message-size:" + std::to_string(p.maxMessageSize));
  if (p.endOfCandidates) appendLine(out, "a=end-of-candidates");
}

void appendSessionHeader(std::string& out, const std::string& sessionId, uint64_t version) {
  appendLine(out, "v=0");
  appendLine(out, "o=- " + (sessionId.empty() ? randomSessionId() : sessionId) + " " +
                      std::to_string(version) + " IN IP4 127.0.0.1");
  appendLine(out, "s=-");
  appendLine(out, "t=0 0");
}

}  // namespace

std::string FormatFingerprintValue(std::string_view digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    unsigned char b = static_cast<unsigned char>(digest[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

base::Result<std::string> ParseFingerprintValue(std::string_view value) {
  std::string out;
  if (value.empty() || (value.size() + 1) % 3 != 0) return sdpError("invalid fingerprint");
  for (size_t i = 0; i < value.size(); i += 3) {
    int hi = base::HexDigitValue(value[i]), lo = base::HexDigitValue(value[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < value.size() && value[i + 2] != ':')) {
      return sdpError("invalid fingerprint");
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool FingerprintMatches(const Fingerprint& fp, std::string_view digest) {
  if (fp.algorithm != kSha256 || digest.size() != kSha256Size) return false;
  base::Result<std::string> bytes = ParseFingerprintValue(fp.value);
  return bytes.ok() && *bytes == digest;
}

bool MediaSection::IsDataChannel() const { return dataChannelForm(*this); }

std::string_view AnswerSetup(std::string_view offerSetup) {
  // Offers carry "actpass" (RFC 8842 section 5.2); one without the attribute is
  // answered the same way, since this stack prefers to be the DTLS client.
  if (offerSetup.empty() || offerSetup == "actpass") return "active";
  if (offerSetup == "active") return "passive";
  if (offerSetup == "passive") return "active";
  return {};
}

base::Result<SessionDescription> ParseSessionDescription(std::string_view text) {
  SessionDescription desc;
  TransportAttributes session;
  std::vector<RawSection> sections;
  bool first = true;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return sdpError("invalid line");
    }
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (kind != 'v') return sdpError("missing v= line");
      if (trim(value) != "0") return sdpError("unsupported version");
      first = false;
      continue;
    }
    if (kind == 'm') {
      base::Result<RawSection> raw = parseMediaLine(value);
      if (!raw.ok()) return raw.error();
      sections.push_back(std::move(raw).value());
      continue;
    }
    if (sections.empty()) {
      if (kind == 'o') {
        std::vector<std::string_view> f = splitFields(value);
        if (f.size() != 6) return sdpError("invalid o= line");
        desc.origin = Origin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                             std::string(f[3]), std::string(f[4]), std::string(f[5])};
      } else if (kind == 's') {
        desc.sessionName = std::string(value);
      } else if (kind == 'a') {
        std::string_view name, attr;
        splitAttribute(value, name, attr);
        if (name == "group") {
          std::vector<std::string_view> f = splitFields(attr);
          if (!f.empty() && f[0] == "BUNDLE") {
            desc.bundleMids.clear();
            for (size_t i = 1; i < f.size(); ++i) desc.bundleMids.emplace_back(f[i]);
          }
        } else if (name == "ice-lite") {
          desc.iceLite = true;
        } else {
          base::Result<bool> handled = parseTransportAttribute(name, attr, session);
          if (!handled.ok()) return handled.error();
        }
      }
      continue;
    }
    if (kind != 'a') continue;
    RawSection& raw = sections.back();
    std::string_view name, attr;
    splitAttribute(value, name, attr);
    base::Result<bool> handled = parseTransportAttribute(name, attr, raw.transport);
    if (!handled.ok()) return handled.error();
    if (*handled) continue;
    if (base::Error err = parseMediaAttribute(name, attr, raw)) return err;
  }
  if (first) return sdpError("missing v= line");

  desc.iceUfrag = session.iceUfrag;
  desc.icePwd = session.icePwd;
  desc.iceOptions = session.iceOptions;
  if (!session.fingerprints.empty()) desc.fingerprint = session.fingerprints.front();
  desc.setup = session.setup;

  bool found = false;
  for (size_t i = 0; i < sections.size(); ++i) {
    RawSection& raw = sections[i];
    MediaSection& m = raw.section;
    const TransportAttributes& t = raw.transport;
    m.iceUfrag = t.iceUfrag.empty() ? session.iceUfrag : t.iceUfrag;
    m.icePwd = t.icePwd.empty() ? session.icePwd : t.icePwd;
    m.iceOptions = t.iceOptions.empty() ? session.iceOptions : t.iceOptions;
    m.setup = t.setup.empty() ? session.setup : t.setup;
    const std::vector<Fingerprint>& fps =
        t.fingerprints.empty() ? session.fingerprints : t.fingerprints;
    if (!fps.empty()) m.fingerprint = fps.front();
    if (m.IsLegacyDataChannel() && !raw.haveSctpPort && !raw.haveSctpmap) {
      parseNumber(m.fmts[0], m.sctpPort);
    }
    if (found || m.rejected || !dataChannelForm(m)) {
      m.rejected = true;
      continue;
    }
    if (base::Error err = validateDataSection(m, fps)) return err;
    desc.dataChannelIndex = i;
    found = true;
  }
  if (!found) return sdpError("no data channel media section");
  for (RawSection& raw : sections) desc.media.push_back(std::move(raw.section));
  return desc;
}

std::string BuildAnswer(const AnswerParams& p) {
  const SessionDescription& offer = p.offer;
  bool haveData = offer.dataChannelIndex < offer.media.size();
  std::string mid = haveData ? offer.DataChannel().mid : std::string("0");
  std::string out;
  appendSessionHeader(out, p.sessionId, p.sessionVersion);
  bool bundled = false;
  for (const std::string& b : offer.bundleMids) bundled = bundled || (b == mid && !mid.empty());
  if (bundled) appendLine(out, "a=group:BUNDLE " + mid);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    if (i == offer.dataChannelIndex) {
      appendDataSection(out, DataSectionParams{mid, p.iceUfrag, p.icePwd, p.fingerprint, p.setup,
                                               p.sctpPort, p.maxMessageSize, &p.candidates,
                                               p.endOfCandidates, m.IsLegacyDataChannel()});
      continue;
    }
    // RFC 3264 section 6: every offered section is answered, refused ones with port 0.
    std::string mline = "m=" + m.media + " 0 " + m.proto;
    for (const std::string& f : m.fmts) mline += " " + f;
    appendLine(out, mline);
    appendLine(out, "c=IN IP4 0.0.0.0");
    if (!m.mid.empty()) appendLine(out, "a=mid:" + m.mid);
  }
  if (offer.media.empty()) {
    appendDataSection(out, DataSectionParams{mid, p.iceUfrag, p.icePwd, p.fingerprint, p.setup,
                                             p.sctpPort, p.maxMessageSize, &p.candidates,
                                             p.endOfCandidates, false});
  }
  return out;
}

std::string BuildOffer(const OfferParams& p) {
  std::string out;
  appendSessionHeader(out, p.sessionId, p.sessionVersion);
  if (!p.mid.empty()) appendLine(out, "a=group:BUNDLE " + p.mid);
  appendDataSection(out, DataSectionParams{p.mid, p.iceUfrag, p.icePwd, p.fingerprint, p.setup,
                                           p.sctpPort, p.maxMessageSize, &p.candidates,
                                           p.endOfCandidates, false});
  return out;
}

}  // namespace webrtc::sdp
