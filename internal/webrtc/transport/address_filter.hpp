// Which local addresses may become ICE candidates: UDP over IPv4 on addresses that
// can reach the app, and nothing a test or benchmark network uses by convention.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc::transport {

// Takes an address in network byte order: 4 bytes (IPv4) or 16 bytes (IPv6).
using AddressFilter = std::function<bool(std::span<const uint8_t> ip)>;

// The agent's filter:
//  - 4-byte addresses are IPv4; 16-byte IPv4-mapped addresses (::ffff:a.b.c.d) are
//    taken as their IPv4 address; anything else is rejected;
//  - loopback (127.0.0.0/8) is rejected;
//  - 198.18.0.0/16 is rejected (198.19.0.0/16 is accepted);
//  - everything else is accepted.
bool AddressAllowed(std::span<const uint8_t> ip);

// The filter above as an AddressFilter value.
AddressFilter DefaultAddressFilter();

// Applies `filter` to an address literal ("198.19.1.1", "::ffff:10.0.0.1");
// text that is not an IP literal is rejected.
bool AddressTextAllowed(const AddressFilter& filter, std::string_view text);

// Whether a remote candidate's address is worth a connectivity check. The
// unspecified, link-local, multicast and broadcast ranges (IPv4 0/8,
// 169.254/16, 224/4 and above; IPv6 ::, fe80::/10, ff00::/8) never are: an
// app that offers them would only make the agent probe its own machine or
// its link. Loopback is checked only when `localFilter` admits loopback
// itself (in-process tests); null admits everything. Text that is not an IP
// literal is left to the other rules (true).
bool RemoteAddressUsable(std::string_view text, const AddressFilter& localFilter);

struct LocalAddress {
  std::string interfaceName;
  std::string address;  // literal; IPv4-mapped IPv6 addresses are given as IPv4
  bool ipv6 = false;
};

// Addresses of interfaces that are up, in the system's order, that pass `filter`
// (duplicates removed). Empty when the interfaces cannot be listed.
std::vector<LocalAddress> LocalAddresses(const AddressFilter& filter);

}  // namespace webrtc::transport
