// The agent's client of the control server's API: builds each request, sends
// the bearer token, decodes the answer envelope and turns a non-zero envelope
// code into an APIError. One Client is shared by many threads; it never changes
// after construction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/client/http.hpp"
#include "internal/client/model.hpp"

namespace client {

// An answer whose envelope code is not 0. Found inside an operation's wrap with
// err.As<client::APIError>().
class APIError final : public base::ErrorNode {
 public:
  APIError(int64_t code, std::string message) : Code(code), ServerMessage(std::move(message)) {}
  // "api error code=%d message=%s"
  std::string Message() const override;

  const int64_t Code;
  // The envelope's "message" (named apart from Message(), the error's whole text).
  const std::string ServerMessage;
};

// An APIError for a non-zero code; an empty Error for code 0 (the message is then ignored).
base::Error apiErrorFromEnvelope(int64_t code, const std::string& message);

class Client {
 public:
  // Decodes a parsed answer into the caller's envelope record.
  using decodeFunc = std::function<base::Error(const nlohmann::ordered_json& root)>;

  // The control server's base URL, without its trailing "/".
  const std::string& BaseURL() const { return baseURL_; }
  const std::shared_ptr<HttpClient>& HTTP() const { return http_; }

  base::Result<TokenPair> Login(const std::string& account, const std::string& password,
                                const std::string& clientType) const;
  base::Result<TokenPair> Refresh(const std::string& refreshToken) const;
  base::Result<Device> RegisterDevice(const std::string& accessToken, const RegisterDeviceRequest& body) const;
  base::Error Heartbeat(const std::string& accessToken, const std::string& deviceID) const;
  base::Result<Session> CreateSession(const std::string& accessToken, const std::string& deviceID,
                                      const std::string& appDeviceID) const;
  base::Result<Session> GetSession(const std::string& accessToken, const std::string& sessionID) const;
  base::Result<Session> UpdateSessionStatus(const std::string& accessToken, const std::string& sessionID,
                                            const std::string& status) const;
  base::Result<TerminalVerifyResponse> VerifyTerminalConnect(const std::string& accessToken,
                                                             const std::string& sessionID,
                                                             const std::string& lanToken,
                                                             const std::string& appDeviceID) const;
  base::Error RecordTerminalEvent(const std::string& accessToken, const std::string& sessionID,
                                  const std::string& event, const std::string& actor,
                                  const std::string& message) const;
  base::Error RecordTerminalTaskEvent(const std::string& accessToken, const std::string& taskID,
                                      const std::string& event, const std::string& actor,
                                      const std::string& message) const;
  base::Result<SessionTimeline> GetSessionTimeline(const std::string& accessToken,
                                                   const std::string& sessionID) const;
  base::Result<TerminalSignalingRooms> ListTerminalSignalingRooms(const std::string& accessToken,
                                                                  const std::string& deviceID) const;

  // One request and its decoded answer: `body` is written as JSON, the URL is
  // the base URL followed by `path`, the bearer token is sent when not empty,
  // and the answer is decoded by `out` whatever its HTTP status. A body that
  // does not decode gives "decode response: %w body=%s" (secrets redacted).
  base::Error doJSON(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                     const std::string& accessToken, const decodeFunc& out) const;

 private:
  friend Client NewWithHTTPClient(const std::string& baseURL, std::shared_ptr<HttpClient> httpClient);
  Client(std::string baseURL, std::shared_ptr<HttpClient> http);

  std::string baseURL_;
  std::shared_ptr<HttpClient> http_;
};

// A client on `baseURL` (one trailing "/" removed) with its own HTTP client
// whose time-out is HttpClient::kDefaultTimeout.
Client New(const std::string& baseURL);
// The same over a given HTTP client; a null one is replaced by a new default one.
Client NewWithHTTPClient(const std::string& baseURL, std::shared_ptr<HttpClient> httpClient);

}  // namespace client
