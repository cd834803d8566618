#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

// One HTTP(S) exchange, as a test makes it: no proxy, loopback targets only.
struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;  // sent also with GET when present
  std::vector<std::pair<std::string, std::string>> headers;
  std::string caFile;          // trust this CA bundle (HTTPS)
  bool insecure = false;       // skip certificate and host name checks (HTTPS)
  std::chrono::milliseconds timeout{10000};
};

struct HTTPResponse {
  bool delivered = false;  // false: transport failure, see `error`
  std::string error;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;  // case-insensitive, first match
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

HTTPResponse SendHTTP(const HTTPRequest& request);

}  // namespace support
