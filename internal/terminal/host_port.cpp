#include "internal/terminal/host_port.hpp"

#include <algorithm>

namespace terminal {

namespace asio = boost::asio;

bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostPort.substr(1, close - 1));
    std::string_view rest = hostPort.substr(close + 1);
    if (rest.empty()) {
      port.clear();
      return true;
    }
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(hostPort);
    port.clear();
    return true;
  }
  if (hostPort.find(':') != colon) return false;  // a bare IPv6 address needs brackets
  host = std::string(hostPort.substr(0, colon));
  port = std::string(hostPort.substr(colon + 1));
  return true;
}

std::string peerHost(std::string_view remoteAddr) {
  std::string host, port;
  if (!splitHostPort(remoteAddr, host, port)) return std::string(remoteAddr);
  return host;
}

std::string peerPrefix(std::string_view remoteAddr) {
  std::string host = peerHost(remoteAddr);
  auto addr = parseIP(host);
  if (!addr) return host;
  if (addr->is_v6() && addr->to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr->to_v6());
  if (addr->is_v4()) {
    auto bytes = addr->to_v4().to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = addr->to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<asio::ip::address> parseIP(const std::string& text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

bool isLoopbackAddress(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

}  // namespace terminal
