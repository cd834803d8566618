#include "internal/webrtc/transport/address_filter.hpp"

#include <algorithm>
#include <cstring>

#include "internal/webrtc/transport/interface_addresses.hpp"
#include "internal/webrtc/sdp/socket_api.hpp"

namespace webrtc::transport {
namespace {

// The IPv4 address in `ip` (plain or IPv4-mapped), or false.
bool asIPv4(std::span<const uint8_t> ip, uint8_t out[4]) {
  if (ip.size() == 4) {
    std::memcpy(out, ip.data(), 4);
    return true;
  }
  if (ip.size() == 16) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMappedPrefix, sizeof(kMappedPrefix)) != 0) return false;
    std::memcpy(out, ip.data() + 12, 4);
    return true;
  }
  return false;
}

}  // namespace

bool AddressAllowed(std::span<const uint8_t> ip) {
  uint8_t v4[4];
  if (!asIPv4(ip, v4)) return false;
  if (v4[0] == 127) return false;
  // 198.18.0.0/15 is the benchmarking range (RFC 2544); only its first half is kept out,
  // the second half (198.19.0.0/16) carries the test networks.
  if (v4[0] == 198 && v4[1] == 18) return false;
  return true;
}

AddressFilter DefaultAddressFilter() { return [](std::span<const uint8_t> ip) { return AddressAllowed(ip); }; }

bool AddressTextAllowed(const AddressFilter& filter, std::string_view text) {
  if (!filter || text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string z(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) return filter(std::span<const uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return filter(std::span<const uint8_t>(buf, 16));
  return false;
}

bool RemoteAddressUsable(std::string_view text, const AddressFilter& localFilter) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return true;
  std::string z(text);
  uint8_t buf[16];
  std::span<const uint8_t> ip;
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    ip = std::span<const uint8_t>(buf, 4);
  } else if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    ip = std::span<const uint8_t>(buf, 16);
  } else {
    return true;
  }
  const auto admitsLoopback = [&] { return !localFilter || localFilter(ip); };
  uint8_t v4[4];
  if (asIPv4(ip, v4)) {
    if (v4[0] == 0 || v4[0] >= 224 || (v4[0] == 169 && v4[1] == 254)) return false;
    if (v4[0] == 127) return admitsLoopback();
    return true;
  }
  static constexpr uint8_t kUnspecified[16] = {};
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(buf, kUnspecified, 16) == 0) return false;
  if (std::memcmp(buf, kLoopback, 16) == 0) return admitsLoopback();
  if (buf[0] == 0xff || (buf[0] == 0xfe && (buf[1] & 0xc0) == 0x80)) return false;
  return true;
}

std::vector<LocalAddress> LocalAddresses(const AddressFilter& filter) {
  std::vector<LocalAddress> out;
  if (!filter) return out;
  forEachInterfaceAddress([&](std::string_view name, std::span<const uint8_t> bytes) {
    if (!filter(bytes)) return;
    LocalAddress addr;
    addr.interfaceName = std::string(name);
    char text[INET6_ADDRSTRLEN] = {};
    uint8_t v4[4];
    bool mapped = bytes.size() == 16 && asIPv4(bytes, v4);
    if (bytes.size() == 4 || mapped) {
      inet_ntop(AF_INET, mapped ? v4 : bytes.data(), text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
      addr.ipv6 = true;
    }
    addr.address = text;
    bool seen = std::any_of(out.begin(), out.end(), [&](const LocalAddress& a) { return a.address == addr.address; });
    if (!seen) out.push_back(std::move(addr));
  });
  return out;
}

}  // namespace webrtc::transport
