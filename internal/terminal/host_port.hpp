// Peer and listen addresses as the terminal server writes and reads them:
// "host:port", "[v6]:port", with IPv4-mapped peers shown as IPv4.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace terminal {

// Splits "host:port", "[v6]:port", "host" or "[v6]"; false when the form is broken.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port);

// The address part of a peer.
std::string peerHost(std::string_view remoteAddr);

// The network a peer's address belongs to, the unit that the per-peer limits
// count: its /24 for IPv4 ("192.0.2.0/24"), its /64 for IPv6; an IPv4-mapped
// address is its IPv4. One host usually has a whole /64 of IPv6 addresses and
// often a few IPv4 ones next to each other, so counting single addresses
// would let it multiply its share. Text that is no address stands for itself.
std::string peerPrefix(std::string_view remoteAddr);

// A literal IPv4 or IPv6 address, or nullopt.
std::optional<boost::asio::ip::address> parseIP(const std::string& text);

// 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8.
bool isLoopbackAddress(const boost::asio::ip::address& addr);

// "127.0.0.1:5000" or "[::1]:5000"; IPv4-mapped peers are shown as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace terminal
