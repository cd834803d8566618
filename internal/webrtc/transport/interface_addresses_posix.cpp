#ifndef _WIN32

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

#include "internal/webrtc/transport/interface_addresses.hpp"

namespace webrtc::transport {

bool forEachInterfaceAddress(const std::function<void(std::string_view name, std::span<const uint8_t> ip)>& visit) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0) continue;
    const std::string_view name = ifa->ifa_name ? ifa->ifa_name : "";
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      visit(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      visit(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
    }
  }
  return true;
}

}  // namespace webrtc::transport

#endif
