// STUN and TURN servers for the ICE agent: their URLs, and the look-up of
// their host names on the shared loop before the agent is made, so that no
// thread waits on a name server and a name that does not resolve in time
// only costs the room that server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/awaitable.hpp>

#include "internal/base/duration.hpp"

namespace webrtc::transport {

// One STUN or TURN server entry: stun:host[:port], turn:host[:port][?transport=udp]
// and turns:host[:port] URLs, with the credentials TURN needs.
struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceServerUrl {
  std::string scheme;  // stun, stuns, turn, turns (lower case)
  std::string host;    // a name or an address literal, without brackets
  unsigned port = 0;   // the scheme's default when the URL gives none
  std::string transport;  // from ?transport=, lower case; empty when absent

  // The ones the agent uses: STUN and TURN over UDP (it gathers UDP only).
  bool Udp() const { return scheme == "stun" || (scheme == "turn" && (transport.empty() || transport == "udp")); }
};

// False for text that is no server URL (no scheme, no host, a bad port).
bool ParseIceServerUrl(std::string_view url, IceServerUrl& out);

// Starts looking up the IPv4 addresses of `host` and calls `done` once with
// them (empty when the name does not resolve), on any thread, possibly from
// within the call. Returns a function that gives the look-up up: `done` may
// still run after it, or never.
using ice_done_func = std::function<void(std::vector<std::string> addresses)>;
using host_resolver = std::function<std::function<void()>(const std::string& host, ice_done_func done)>;

// Asio's resolver on the shared loop: its handlers run on the loop, the system
// call on Asio's own resolver thread, never on a loop thread.
host_resolver LoopHostResolver();

// The servers with every host name of a STUN or TURN (UDP) URL replaced by one
// of its addresses, looked up at once through `resolve` and waited for at most
// `timeout` without holding the caller's thread. A name that does not resolve
// in time, or only to addresses no server may have (RemoteAddressUsable), is
// left out with a debug line; the rest go on. Of a name's addresses, one that
// is not loopback is preferred: whether loopback is usable is the ICE agent's
// call (its address filter). Literal addresses and URLs the agent does not
// use pass unchanged; IceTransport checks them.
boost::asio::awaitable<std::vector<IceServerConfig>> AsyncResolveIceServers(std::vector<IceServerConfig> servers,
                                                                           host_resolver resolve,
                                                                           base::Duration timeout);

// How long a room waits for the names of its STUN and TURN servers.
inline constexpr base::Duration kIceServerResolveTimeout = std::chrono::seconds(3);

// Distinct names looked up for one room at most; more are left out, so that one
// room cannot fill the resolver's queue for the others.
inline constexpr size_t kMaxIceServerNames = 8;

}  // namespace webrtc::transport
