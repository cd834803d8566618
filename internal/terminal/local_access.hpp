// Who may use the loopback routes (the browser page and its connect route),
// and the content policy every answer of the server carries.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/terminal/websocket.hpp"

namespace terminal {

// Random bytes of a generated local key (256 bits).
inline constexpr size_t kLocalKeyBytes = 32;

using LocalAuthFunc = std::function<base::Error(const HTTPRequest&)>;

// A fresh local key: kLocalKeyBytes from the system's random source in
// unpadded URL-safe Base64, so it goes into a URL as it is.
base::Result<std::string> NewLocalKey();

// Admits a request whose peer address is loopback (127.0.0.0/8, ::1 or an
// IPv4-mapped 127.0.0.0/8); else "local terminal only accepts loopback clients".
base::Error loopbackOnlyLocalAuth(const HTTPRequest& req);

// "host" or "host:port" naming this machine's loopback: 127.0.0.0/8, [::1] (or
// an IPv4-mapped loopback in brackets) or localhost, with any port.
bool isLoopbackHost(std::string_view hostPort);

// An Origin of http or https on a loopback host (any port, nothing after it).
bool isLoopbackOrigin(std::string_view origin);

// The policy for a page: it may run only its own inline scripts (by hash) and
// connect only back to the server that sent it.
std::string contentSecurityPolicyFor(std::string_view page);

// The admission rule of the loopback routes.
class LocalAccess {
 public:
  LocalAccess(LocalAuthFunc auth, std::string key) : auth_(std::move(auth)), key_(std::move(key)) {}

  // The peer passes the local auth, the Host names loopback and a browser's
  // Origin (when `checkOrigin` and sent) is a loopback page: everything but
  // the key.
  bool Reaches(const HTTPRequest& req, bool checkOrigin) const;
  // The query's "key" is the run's key.
  bool KeyMatches(std::string_view givenKey) const;
  // Both of the above.
  bool Allowed(const HTTPRequest& req, std::string_view givenKey, bool checkOrigin) const {
    return Reaches(req, checkOrigin) && KeyMatches(givenKey);
  }

 private:
  LocalAuthFunc auth_;
  std::string key_;
};

}  // namespace terminal
