// ICE candidate attribute (RFC 8839 section 5.1) as a value type, parsed from and
// formatted back to the "candidate:..." text that both SDP and trickled
// RTCIceCandidateInit payloads carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.hpp"

namespace webrtc::sdp {

struct Candidate {
  std::string foundation;
  int component = 1;        // 1 = RTP; data channels only ever use component 1
  std::string transport;    // lower-cased: "udp" or "tcp" (others kept as given, lower-cased)
  uint32_t priority = 0;
  std::string address;      // IPv4/IPv6 literal or an mDNS ".local" name
  uint16_t port = 0;
  std::string type;         // "host", "srflx", "prflx", "relay"
  std::string relatedAddress;  // empty when absent
  uint16_t relatedPort = 0;    // meaningful only when relatedAddress is set
  std::string tcpType;         // "active", "passive", "so" for TCP candidates; empty otherwise
  // Extension attributes after the fixed part, in their order: "generation" "0",
  // "ufrag" "abcd", "network-id" "1", "network-cost" "10", ...
  std::vector<std::pair<std::string, std::string>> extensions;

  // The value of an extension attribute, or empty when absent.
  std::string_view Extension(std::string_view key) const;
  // The "ufrag" extension (trickled candidates from browsers carry it).
  std::string_view Ufrag() const { return Extension("ufrag"); }
  // True for a host candidate hidden behind an mDNS name (RFC 8828 / draft mdns-ice-candidates).
  bool IsMdns() const;
  bool IsUdp() const { return transport == "udp"; }
};

// Accepts "candidate:..." with or without a leading "a=" and trailing CR/LF.
base::Result<Candidate> ParseCandidate(std::string_view text);

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <a> rport <p>] [tcptype <t>] [<key> <value>]..." without "a=" or a line end.
std::string FormatCandidate(const Candidate& c);

}  // namespace webrtc::sdp
