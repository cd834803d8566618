// Session descriptions for data-channel-only sessions: a parser that accepts what
// browsers offer (RFC 8866 syntax, RFC 8841 SCTP-over-DTLS m-lines, RFC 8839 ICE
// attributes) and builders for the answers and offers this stack sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/webrtc/sdp/candidate.hpp"

namespace webrtc::sdp {

// The SCTP port when an m-section has no a=sctp-port (RFC 8841 section 5).
inline constexpr uint16_t kDefaultSctpPort = 5000;
// The largest message a peer can take when it states no a=max-message-size
// (RFC 8841 section 6). A stated value of 0 means "no limit".
inline constexpr uint64_t kDefaultMaxMessageSize = 65536;
// What this stack announces it can receive.
inline constexpr uint64_t kLocalMaxMessageSize = 262144;

struct Fingerprint {
  std::string algorithm;  // lower-cased hash name, e.g. "sha-256"
  std::string value;      // upper-case hex pairs separated by ':'
  bool empty() const { return algorithm.empty() && value.empty(); }
};

// "AB:CD:..." for a binary digest.
std::string FormatFingerprintValue(std::string_view digest);
// The digest bytes of "ab:CD:..."; errors on anything but colon-separated hex pairs.
base::Result<std::string> ParseFingerprintValue(std::string_view value);
// True when `fp` is a sha-256 fingerprint of exactly `digest` (case-insensitive hex).
bool FingerprintMatches(const Fingerprint& fp, std::string_view digest);

struct Origin {
  std::string username = "-";
  std::string sessionId;
  std::string sessionVersion;
  std::string netType = "IN";
  std::string addrType = "IP4";
  std::string address = "127.0.0.1";
};

struct MediaSection {
  std::string media;  // "application", "audio", "video", ...
  uint16_t port = 0;
  std::string proto;  // "UDP/DTLS/SCTP", "DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
  std::vector<std::string> fmts;
  std::string mid;
  // The ICE and DTLS fields below hold the session-level value when the section
  // has none of its own.
  std::string iceUfrag;
  std::string icePwd;
  std::vector<std::string> iceOptions;
  Fingerprint fingerprint;  // the sha-256 one when several are given
  std::string setup;        // "actpass", "active", "passive", "holdconn"; empty when absent
  uint16_t sctpPort = kDefaultSctpPort;
  uint64_t maxMessageSize = kDefaultMaxMessageSize;  // 0 = no limit
  std::vector<Candidate> candidates;
  // a=candidate lines that could not be read; they are left out rather than failing
  // the description, since the other candidates (or peer-reflexive ones) may still work.
  size_t invalidCandidates = 0;
  bool endOfCandidates = false;
  bool rejected = false;  // port 0, or a section this stack does not serve

  // An SCTP data-channel section in the current (UDP/DTLS/SCTP webrtc-datachannel)
  // or the older (DTLS/SCTP <port> with a=sctpmap) form.
  bool IsDataChannel() const;
  bool IsLegacyDataChannel() const { return proto == "DTLS/SCTP"; }
};

struct SessionDescription {
  Origin origin;
  std::string sessionName = "-";
  std::vector<std::string> bundleMids;  // a=group:BUNDLE, empty when absent
  // Session-level values as written (they are also copied into sections lacking them).
  std::string iceUfrag;
  std::string icePwd;
  std::vector<std::string> iceOptions;
  Fingerprint fingerprint;
  std::string setup;
  bool iceLite = false;
  std::vector<MediaSection> media;
  // Index in `media` of the data-channel section the session is about.
  size_t dataChannelIndex = 0;

  const MediaSection& DataChannel() const { return media[dataChannelIndex]; }
  MediaSection& DataChannel() { return media[dataChannelIndex]; }
};

// Parses an offer or answer (CRLF or LF line ends). Succeeds only when the description
// has a usable data-channel section with ICE credentials and a sha-256 fingerprint;
// every other section (audio, video, port 0, a second data section) is marked rejected.
base::Result<SessionDescription> ParseSessionDescription(std::string_view sdp);

// The DTLS role to answer with (RFC 8842 section 5): "active" for "actpass" or no
// attribute (this stack prefers being the DTLS client), "passive" for "active",
// "active" for "passive"; empty for anything else (no usable role).
std::string_view AnswerSetup(std::string_view offerSetup);

struct AnswerParams {
  // The parsed offer: every section is answered in its order, the data-channel section
  // accepted (same mid, same m-line form) and every other one rejected with port 0.
  SessionDescription offer;
  std::string sessionId;        // o= session id; a random one when empty
  uint64_t sessionVersion = 2;
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;      // ours: algorithm "sha-256"
  std::string setup = "active";
  uint16_t sctpPort = kDefaultSctpPort;
  uint64_t maxMessageSize = kLocalMaxMessageSize;
  std::vector<Candidate> candidates;  // gathered so far
  bool endOfCandidates = false;       // gathering complete
};

struct OfferParams {
  std::string sessionId;        // a random one when empty
  uint64_t sessionVersion = 2;
  std::string mid = "0";
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  std::string setup = "actpass";
  uint16_t sctpPort = kDefaultSctpPort;
  uint64_t maxMessageSize = kLocalMaxMessageSize;
  std::vector<Candidate> candidates;
  bool endOfCandidates = false;
};

// Complete descriptions with CRLF line ends.
std::string BuildAnswer(const AnswerParams& params);
std::string BuildOffer(const OfferParams& params);

}  // namespace webrtc::sdp
