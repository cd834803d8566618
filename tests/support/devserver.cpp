#include "tests/support/devserver.hpp"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <random>
#include <regex>

#ifndef AGENT_SOURCE_DIR
#error "AGENT_SOURCE_DIR must name the source tree"
#endif

namespace support {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPasswordEnv = "DEVSERVER_PASSWORD";
constexpr const char* kSecretEnv = "DEVSERVER_SECRET";
constexpr const char* kSecretHeader = "X-Dev-Secret";

std::string randomText(std::string prefix, int length) {
  std::random_device rd;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < length; ++i) prefix += alphabet[rd() % (sizeof alphabet - 1)];
  return prefix;
}

std::string escapeSegment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

template <class T>
T member(const nlohmann::json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

Fault Fault::Envelope(int64_t code, std::string message, int httpStatus) {
  return Fault(nlohmann::json{
      {"mode", "envelope"}, {"code", code}, {"message", std::move(message)}, {"http_status", httpStatus}});
}

Fault Fault::Body(int httpStatus, std::string body, std::string contentType) {
  return Fault(nlohmann::json{{"mode", "body"},
                              {"http_status", httpStatus},
                              {"body", std::move(body)},
                              {"content_type", std::move(contentType)}});
}

Fault Fault::Redirect(int httpStatus, std::string location) {
  return Fault(nlohmann::json{{"mode", "body"},
                              {"http_status", httpStatus},
                              {"body", "moved"},
                              {"location", std::move(location)}});
}

Fault Fault::Delay(std::chrono::milliseconds delay) {
  return Fault(nlohmann::json{{"mode", "delay"}, {"delay_ms", static_cast<int64_t>(delay.count())}});
}

Fault Fault::Reset() { return Fault(nlohmann::json{{"mode", "reset"}}); }

Fault Fault::Invalidate() { return Fault(nlohmann::json{{"mode", "invalidate"}}); }

Fault& Fault::Times(int count) {
  spec_["count"] = count;
  return *this;
}

Fault& Fault::After(int skip) {
  spec_["skip"] = skip;
  return *this;
}

Fault& Fault::Repeated(int64_t times) {
  spec_["repeat"] = times;
  return *this;
}

Fault& Fault::WithData(nlohmann::json data) {
  spec_["data"] = std::move(data);
  return *this;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::BodyJSON() const { return nlohmann::json::parse(body, nullptr, false); }

std::unique_ptr<DevServer> DevServer::Start(DevServerOptions options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<DevServer> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  if (options.password.empty()) options.password = randomText("dev-", 20);
  if (options.serverMakesSecret) {
    options.devSecret.clear();
  } else if (options.devSecret.empty()) {
    options.devSecret = randomText("secret-", 32);
  }

  ProcessOptions p;
  p.argv = {kPython, std::string(AGENT_SOURCE_DIR) + "/tools/devserver/devserver.py",
            "--listen", options.listen, "--account", options.account,
            // Through the environment, so the password stays out of process listings.
            "--password-env", kPasswordEnv, "--exit-on-stdin-eof"};
  p.setEnv[kPasswordEnv] = options.password;
  if (!options.serverMakesSecret) {
    // Through the environment too: a command line is there for every local user to read.
    p.argv.insert(p.argv.end(), {"--secret-env", kSecretEnv});
    p.setEnv[kSecretEnv] = options.devSecret;
  }
  p.setEnv["PYTHONDONTWRITEBYTECODE"] = "1";
  p.pipeStdin = true;  // closed when this process dies, which stops the server
  if (!options.tlsCert.empty()) {
    p.argv.insert(p.argv.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
  }
  if (options.appPage) p.argv.push_back("--app-page");
  if (options.accessTokenTTLSeconds > 0) {
    p.argv.insert(p.argv.end(), {"--access-token-ttl", std::to_string(options.accessTokenTTLSeconds)});
  }
  p.argv.insert(p.argv.end(), options.extraArgs.begin(), options.extraArgs.end());

  std::string spawnError;
  auto process = Process::Start(p, &spawnError);
  if (!process) return fail("devserver: " + spawnError);
  static const std::regex listening(R"(^devserver listening on (https?://\S+)$)");
  auto line = process->WaitForLineMatching(listening, options.startDeadline, Stream::Stdout);
  if (!line) {
    return fail("devserver did not start: " + process->Output(Stream::Stderr));
  }
  std::smatch m;
  std::regex_match(*line, m, listening);
  std::string baseURL = m[1].str();
  if (options.serverMakesSecret) {
    static const std::regex made(R"(^devserver secret (\S+)$)");
    auto secretLine = process->WaitForLineMatching(made, options.startDeadline, Stream::Stdout);
    if (!secretLine || !std::regex_match(*secretLine, m, made)) {
      return fail("devserver printed no secret: " + process->Output(Stream::Stdout));
    }
    options.devSecret = m[1].str();
  }

  std::unique_ptr<DevServer> server(new DevServer());
  server->baseURL_ = std::move(baseURL);
  server->options_ = std::move(options);
  server->process_ = std::move(process);
  return server;
}

DevServer::~DevServer() = default;

std::string DevServer::AppPageURL(std::string_view query) const {
  std::string url = baseURL_ + "/app?secret=" + escapeSegment(options_.devSecret);
  if (!query.empty()) url += "&" + std::string(query);
  return url;
}

HTTPResponse DevServer::Call(std::string_view method, std::string_view path, std::optional<std::string> body,
                             std::string_view accessToken, std::chrono::milliseconds timeout) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!accessToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(accessToken));
  if (path.starts_with("/_dev/")) req.headers.emplace_back(kSecretHeader, options_.devSecret);
  if (TLS()) {
    if (options_.tlsCAFile.empty()) {
      req.insecure = true;
    } else {
      req.caFile = options_.tlsCAFile;
    }
  }
  req.timeout = timeout;
  return SendHTTP(req);
}

std::optional<nlohmann::json> DevServer::control(std::string_view method, std::string_view path,
                                                 const nlohmann::json& body) {
  std::optional<std::string> text;
  if (!body.is_null()) text = body.dump();
  HTTPResponse res = Call(method, path, text);
  if (!res.delivered) {
    ADD_FAILURE() << "devserver " << method << " " << path << ": " << res.error;
    return std::nullopt;
  }
  nlohmann::json env = res.Json();
  if (!env.is_object() || member<int64_t>(env, "code", -1) != 0) {
    ADD_FAILURE() << "devserver " << method << " " << path << " answered " << res.status << ": " << res.body;
    return std::nullopt;
  }
  auto it = env.find("data");
  return it == env.end() ? nlohmann::json::object() : *it;
}

std::vector<RecordedRequest> DevServer::Requests(std::string_view operation) {
  std::string path = "/_dev/requests";
  if (!operation.empty()) path += "?operation=" + escapeSegment(operation);
  std::vector<RecordedRequest> out;
  auto data = control("GET", path);
  if (!data) return out;
  for (const auto& item : member(*data, "items", nlohmann::json::array())) {
    RecordedRequest r;
    r.seq = member<int64_t>(item, "seq", 0);
    r.operation = member<std::string>(item, "operation", "");
    r.method = member<std::string>(item, "method", "");
    r.path = member<std::string>(item, "path", "");
    r.query = member<std::string>(item, "query", "");
    r.target = member<std::string>(item, "target", "");
    r.body = member<std::string>(item, "body", "");
    r.bodyTruncated = member<bool>(item, "body_truncated", false);
    r.headers = member(item, "headers", std::map<std::string, std::string>{});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<TerminalEvent> DevServer::Events() {
  std::vector<TerminalEvent> out;
  auto data = control("GET", "/_dev/events");
  if (!data) return out;
  for (const auto& item : member(*data, "items", nlohmann::json::array())) {
    TerminalEvent e;
    e.seq = member<int64_t>(item, "seq", 0);
    e.kind = member<std::string>(item, "kind", "");
    e.sessionID = member<std::string>(item, "session_id", "");
    e.taskID = member<std::string>(item, "task_id", "");
    e.event = member<std::string>(item, "event", "");
    e.actor = member<std::string>(item, "actor", "");
    e.message = member<std::string>(item, "message", "");
    e.hasMessage = member<bool>(item, "has_message", false);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<nlohmann::json> DevServer::RoomMessages(std::string_view roomID) {
  auto data = control("GET", "/_dev/rooms/" + escapeSegment(roomID) + "/messages");
  if (!data) return {};
  auto items = member(*data, "items", nlohmann::json::array());
  return {items.begin(), items.end()};
}

nlohmann::json DevServer::Sessions() {
  auto data = control("GET", "/_dev/sessions");
  return data ? member(*data, "items", nlohmann::json::array()) : nlohmann::json::array();
}

nlohmann::json DevServer::Devices() {
  auto data = control("GET", "/_dev/devices");
  return data ? member(*data, "items", nlohmann::json::array()) : nlohmann::json::array();
}

bool DevServer::ClearRequests() { return control("POST", "/_dev/requests/clear", nlohmann::json::object()).has_value(); }

bool DevServer::Reset() { return control("POST", "/_dev/reset", nlohmann::json::object()).has_value(); }

bool DevServer::Fail(std::string_view operation, const Fault& fault) {
  nlohmann::json spec = fault.Spec();
  spec["operation"] = std::string(operation);
  return control("POST", "/_dev/fail", spec).has_value();
}

bool DevServer::ClearFaults() { return control("POST", "/_dev/fail/clear", nlohmann::json::object()).has_value(); }

bool DevServer::FailLogin(int times, int64_t code, std::string message) {
  return Fail("login", Fault::Envelope(code, std::move(message), 401).Times(times));
}

bool DevServer::InvalidateTokens(bool refreshTokensToo) {
  return control("POST", "/_dev/invalidate-tokens", {{"refresh", refreshTokensToo}}).has_value();
}

bool DevServer::ScriptSessionStatuses(const std::vector<std::string>& statuses, std::string_view sessionID) {
  return control("POST", "/_dev/session-statuses", {{"statuses", statuses}, {"session_id", std::string(sessionID)}})
      .has_value();
}

std::optional<nlohmann::json> DevServer::OfferRoom(const RoomOffer& offer) {
  nlohmann::json body = {{"slot", offer.slot},
                         {"ice_servers", offer.iceServers},
                         {"output_rate_limit_bytes_per_sec", offer.outputRateLimitBytesPerSec}};
  if (!offer.deviceID.empty()) body["device_id"] = offer.deviceID;
  if (!offer.roomID.empty()) body["room_id"] = offer.roomID;
  if (!offer.taskID.empty()) body["task_id"] = offer.taskID;
  if (offer.appDeviceID) body["app_device_id"] = *offer.appDeviceID;
  if (offer.expiresIn > 0) body["expires_in"] = offer.expiresIn;
  return control("POST", "/_dev/rooms", body);
}

bool DevServer::WithdrawRoom(std::string_view roomID, bool close) {
  return control("POST", "/_dev/rooms/" + escapeSegment(roomID) + "/withdraw", {{"close", close}}).has_value();
}

std::optional<TokenPair> DevServer::AppToken() {
  auto data = control("POST", "/_dev/app-token", nlohmann::json::object());
  if (!data) return std::nullopt;
  return TokenPair{member<std::string>(*data, "user_id", ""), member<std::string>(*data, "access_token", ""),
                   member<std::string>(*data, "refresh_token", "")};
}

std::optional<TokenPair> DevServer::Login(std::string_view clientType) {
  nlohmann::json body = {
      {"account", options_.account}, {"client_type", std::string(clientType)}, {"password", options_.password}};
  HTTPResponse res = Call("POST", "/api/auth/login", body.dump());
  nlohmann::json env = res.Json();
  if (!res.delivered || !env.is_object() || member<int64_t>(env, "code", -1) != 0) return std::nullopt;
  auto data = member(env, "data", nlohmann::json::object());
  return TokenPair{member<std::string>(data, "user_id", ""), member<std::string>(data, "access_token", ""),
                   member<std::string>(data, "refresh_token", "")};
}

}  // namespace support
