// The platform's list of interface addresses, underneath LocalAddresses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace webrtc::transport {

// Calls `visit` with the interface name and the raw address (4 bytes for IPv4,
// 16 for IPv6, network byte order) of every unicast address of every interface
// that is up, in the system's order. False when the list cannot be read.
// interface_addresses_posix.cpp reads getifaddrs, interface_addresses_windows.cpp
// GetAdaptersAddresses.
bool forEachInterfaceAddress(const std::function<void(std::string_view name, std::span<const uint8_t> ip)>& visit);

}  // namespace webrtc::transport
