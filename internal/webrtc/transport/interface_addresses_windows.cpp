#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock: iphlpapi needs its types.
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "internal/webrtc/transport/interface_addresses.hpp"

namespace webrtc::transport {
namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

bool forEachInterfaceAddress(const std::function<void(std::string_view name, std::span<const uint8_t> ip)>& visit) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the read: ask again a few times.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return true;
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    const std::string name = utf8(a->FriendlyName);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        visit(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
      } else if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        visit(name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
      }
    }
  }
  return true;
}

}  // namespace webrtc::transport

#endif
