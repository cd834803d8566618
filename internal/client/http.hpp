// The HTTP(S) transport of the agent's REST clients: one request at a time per
// call, an overall time-out per request, prompt cancellation by context, and
// certificate verification that is always on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace client {

// "request timed out"; a request that ran past its time-out wraps it, so callers
// can tell a slow server from a refused connection with Error::Is.
extern const base::Error ErrTimeout;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct HttpResponse {
  long Status = 0;   // the final answer's status, after any redirects
  std::string Body;  // the whole answer body
};

// Safe for concurrent use from any number of threads; Do never blocks other
// callers. Idle transfer handles (and with them open connections) are kept in
// a small pool so that back-to-back requests to one server reuse a connection.
class HttpClient {
 public:
  // The overall time-out of one request: connecting, any redirects and reading
  // the whole answer body.
  static constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

  // Reads SSL_CERT_FILE once: when it names a regular file, that file is the
  // only set of trusted certificate authorities; otherwise the system's are used
  // (the CA bundle of the system's OpenSSL, or the root store on Windows).
  // Proxies from the environment apply, except to loopback hosts.
  explicit HttpClient(base::Duration timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  base::Duration Timeout() const { return timeout_; }

  // Sends one request and reads the whole answer. Any status counts as an
  // answer; errors are transport failures only, worded as
  // `Post "URL": <cause>`, with ErrTimeout or the context's error reachable
  // inside. The body is sent whenever it is not empty, also with GET.
  base::Result<HttpResponse> Do(const base::Context& ctx, std::string_view method, const std::string& url,
                                const Headers& headers, std::string_view body) const;

 private:
  struct Impl;
  base::Duration timeout_;
  std::unique_ptr<Impl> impl_;
};

// Escapes one path segment: letters, digits and "-", "_", ".", "~" stay, every
// other byte becomes "%" and two upper-case hex digits. A segment that is "."
// or ".." has its dots escaped too, so it can never act as a dot-segment.
std::string PathEscape(std::string_view segment);

// Escapes a query component the way HTML forms do: letters, digits and "-",
// "_", ".", "~" stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view value);

}  // namespace client
