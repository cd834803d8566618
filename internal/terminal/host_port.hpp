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

// The address part of a peer, the unit that the per-peer limits count.
std::string peerHost(std::string_view remoteAddr);

// A literal IPv4 or IPv6 address, or nullopt.
std::optional<boost::asio::ip::address> parseIP(const std::string& text);

// 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8.
bool isLoopbackAddress(const boost::asio::ip::address& addr);

// "127.0.0.1:5000" or "[::1]:5000"; IPv4-mapped peers are shown as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace terminal
