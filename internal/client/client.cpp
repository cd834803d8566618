#include "internal/client/client.hpp"

#include "internal/client/json_codec.hpp"
#include "internal/client/redact.hpp"

namespace client {

using codec::Json;

std::string APIError::Message() const {
  return "api error code=" + std::to_string(Code) + " message=" + ServerMessage;
}

base::Error apiErrorFromEnvelope(int64_t code, const std::string& message) {
  if (code == 0) return base::Error();
  return base::MakeError<APIError>(code, message);
}

Client::Client(std::string baseURL, std::shared_ptr<HttpClient> http)
    : baseURL_(std::move(baseURL)), http_(std::move(http)) {}

Client NewWithHTTPClient(const std::string& baseURL, std::shared_ptr<HttpClient> httpClient) {
  std::string base = baseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (!httpClient) httpClient = std::make_shared<HttpClient>(HttpClient::kDefaultTimeout);
  return Client(std::move(base), std::move(httpClient));
}

Client New(const std::string& baseURL) {
  return NewWithHTTPClient(baseURL, std::make_shared<HttpClient>(HttpClient::kDefaultTimeout));
}

base::Error Client::doJSON(const std::string& method, const std::string& path, const Json& body,
                           const std::string& accessToken, const decodeFunc& out) const {
  base::Result<std::string> payload = codec::dump(body);
  if (!payload.ok()) return payload.error();

  Headers headers = {{"Content-Type", "application/json"}};
  if (!accessToken.empty()) headers.emplace_back("Authorization", "Bearer " + accessToken);

  // The operations take no context of their own; the client's time-out bounds them.
  base::Result<HttpResponse> resp = http_->Do(base::Context::Background(), method, baseURL_ + path, headers, *payload);
  if (!resp.ok()) return resp.error();

  // The HTTP status is deliberately ignored: the envelope alone says whether
  // the call succeeded, whatever status the server or a proxy put around it.
  const std::string& text = resp->Body;
  base::Error err;
  base::Result<Json> root = codec::parseBody(text);
  if (!root.ok()) {
    err = root.error();
  } else {
    err = out(*root);
  }
  if (err) return base::WrapText("decode response: ", err, " body=" + redactSecrets(text));
  return base::Error();
}

namespace {

// One operation: the request, the envelope, and the operation's wrap around an
// APIError. Transport and decode errors pass through unwrapped.
template <class T>
base::Result<T> call(const Client& c, const char* method, const std::string& path, const Json& body,
                     const std::string& accessToken, const char* wrap) {
  codec::Envelope<T> env;
  base::Error err = c.doJSON(method, path, body, accessToken,
                             [&env](const Json& root) { return codec::decodeEnvelope(root, env); });
  if (err) return err;
  if (base::Error apiErr = apiErrorFromEnvelope(env.Code, env.Message)) return base::Wrap(wrap, apiErr);
  return std::move(env.Data);
}

}  // namespace

base::Result<TokenPair> Client::Login(const std::string& account, const std::string& password,
                                      const std::string& clientType) const {
  return call<TokenPair>(*this, "POST", "/api/auth/login", codec::loginBody(account, clientType, password), "",
                         "login failed");
}

base::Result<TokenPair> Client::Refresh(const std::string& refreshToken) const {
  return call<TokenPair>(*this, "POST", "/api/auth/token/refresh", codec::refreshBody(refreshToken), "",
                         "refresh failed");
}

base::Result<Device> Client::RegisterDevice(const std::string& accessToken, const RegisterDeviceRequest& body) const {
  return call<Device>(*this, "POST", "/api/devices/register", codec::encode(body), accessToken, "register failed");
}

base::Error Client::Heartbeat(const std::string& accessToken, const std::string& deviceID) const {
  return call<Device>(*this, "POST", "/api/devices/" + PathEscape(deviceID) + "/heartbeat", Json::object(),
                      accessToken, "heartbeat failed")
      .error();
}

base::Result<Session> Client::CreateSession(const std::string& accessToken, const std::string& deviceID,
                                            const std::string& appDeviceID) const {
  return call<Session>(*this, "POST", "/api/sessions", codec::encode(CreateSessionRequest{deviceID, appDeviceID}),
                       accessToken, "create session failed");
}

base::Result<Session> Client::GetSession(const std::string& accessToken, const std::string& sessionID) const {
  return call<Session>(*this, "GET", "/api/sessions/" + PathEscape(sessionID), Json::object(), accessToken,
                       "get session failed");
}

base::Result<Session> Client::UpdateSessionStatus(const std::string& accessToken, const std::string& sessionID,
                                                  const std::string& status) const {
  return call<Session>(*this, "POST", "/api/sessions/" + PathEscape(sessionID) + "/status",
                       codec::encode(UpdateSessionStatusRequest{status}), accessToken,
                       "update session status failed");
}

base::Result<TerminalVerifyResponse> Client::VerifyTerminalConnect(const std::string& accessToken,
                                                                   const std::string& sessionID,
                                                                   const std::string& lanToken,
                                                                   const std::string& appDeviceID) const {
  return call<TerminalVerifyResponse>(*this, "POST", "/api/sessions/" + PathEscape(sessionID) + "/terminal/verify",
                                      codec::encode(TerminalVerifyRequest{lanToken, appDeviceID}), accessToken,
                                      "verify terminal connect failed");
}

base::Error Client::RecordTerminalEvent(const std::string& accessToken, const std::string& sessionID,
                                        const std::string& event, const std::string& actor,
                                        const std::string& message) const {
  return call<TerminalLifecycleData>(*this, "POST", "/api/sessions/" + PathEscape(sessionID) + "/terminal/event",
                                     codec::encode(TerminalLifecycleEventRequest{event, actor, message}),
                                     accessToken, "record terminal event failed")
      .error();
}

base::Error Client::RecordTerminalTaskEvent(const std::string& accessToken, const std::string& taskID,
                                            const std::string& event, const std::string& actor,
                                            const std::string& message) const {
  return call<TerminalLifecycleData>(*this, "POST", "/api/terminal-tasks/" + PathEscape(taskID) + "/event",
                                     codec::encode(TerminalLifecycleEventRequest{event, actor, message}),
                                     accessToken, "record terminal task event failed")
      .error();
}

base::Result<SessionTimeline> Client::GetSessionTimeline(const std::string& accessToken,
                                                         const std::string& sessionID) const {
  return call<SessionTimeline>(*this, "GET", "/api/sessions/" + PathEscape(sessionID) + "/timeline",
                               Json::object(), accessToken, "get session timeline failed");
}

base::Result<TerminalSignalingRooms> Client::ListTerminalSignalingRooms(const std::string& accessToken,
                                                                        const std::string& deviceID) const {
  return call<TerminalSignalingRooms>(*this, "GET", "/api/terminal/signaling/rooms?device_id=" + QueryEscape(deviceID),
                                      Json::object(), accessToken, "list terminal signaling rooms failed");
}

}  // namespace client
