#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"

namespace support {

struct DevServerOptions {
  std::string account = "dev@example.invalid";
  std::string password;              // empty: a fresh random one per server
  std::string devSecret;             // what /_dev/ and the app page require; empty: a fresh random one
  bool serverMakesSecret = false;    // pass none: the server makes one and prints it
  std::string listen = "127.0.0.1:0";
  std::string tlsCert;               // with tlsKey: serve HTTPS
  std::string tlsKey;
  std::string tlsCAFile;             // CA the fixture's own calls trust; empty: not checked
  bool appPage = false;              // serve the companion app page at /app
  int accessTokenTTLSeconds = 0;     // 0: the server's default
  std::vector<std::string> extraArgs;
  Deadline startDeadline = std::chrono::seconds(20);
};

// One fault to inject into an API operation; see tools/devserver/README.md.
class Fault {
 public:
  // Answer with this envelope (code, message, optional data) and HTTP status.
  static Fault Envelope(int64_t code, std::string message, int httpStatus = 200);
  // Answer with a raw (non-envelope) body, e.g. a gateway's HTML error page.
  static Fault Body(int httpStatus, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // Answer with a redirect (a 3xx status) to `location`.
  static Fault Redirect(int httpStatus, std::string location);
  // Wait this long, then answer normally.
  static Fault Delay(std::chrono::milliseconds delay);
  // Send part of the status line and headers, then reset the connection.
  static Fault Reset();
  // Invalidate the bearer token of the request, then answer normally (4002).
  static Fault Invalidate();

  Fault& Times(int count);          // hit this many calls (default 1)
  Fault& After(int skip);           // let this many calls pass first
  Fault& WithData(nlohmann::json data);  // "data" of an Envelope fault
  Fault& Repeated(int64_t times);        // a Body fault's body, this many times over (a huge answer)

  const nlohmann::json& Spec() const { return spec_; }

 private:
  explicit Fault(nlohmann::json spec) : spec_(std::move(spec)) {}
  nlohmann::json spec_;
};

struct RecordedRequest {
  int64_t seq = 0;
  std::string operation;  // the server's name for the route, "unknown" when none matched
  std::string method;
  std::string path;       // raw, as sent, without the query
  std::string query;      // raw query text, without "?"
  std::string target;     // raw request target
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool bodyTruncated = false;

  std::optional<std::string> Header(std::string_view name) const;  // any letter case
  nlohmann::json BodyJSON() const;  // a discarded value when the body is not JSON
};

struct TerminalEvent {
  int64_t seq = 0;
  std::string kind;  // "session" or "task"
  std::string sessionID;
  std::string taskID;
  std::string event;
  std::string actor;
  std::string message;
  bool hasMessage = false;  // whether the request carried a "message" key
};

struct RoomOffer {
  std::string deviceID;  // empty: the device registered last
  int64_t slot = 0;
  std::string roomID;    // empty: assigned by the server
  std::string taskID;    // empty: assigned by the server
  std::optional<std::string> appDeviceID;  // unset: the server's default "app-dev"
  nlohmann::json iceServers = nlohmann::json::array();
  int64_t outputRateLimitBytesPerSec = 0;
  int64_t expiresIn = 0;  // seconds; 0: the server's default
};

struct TokenPair {
  std::string userID;
  std::string accessToken;
  std::string refreshToken;
};

// tools/devserver/devserver.py run as a child process on an ephemeral
// loopback port. Control calls that fail report a test failure (gtest) and
// return false or an empty value.
class DevServer {
 public:
  static std::unique_ptr<DevServer> Start(DevServerOptions options = {}, std::string* error = nullptr);
  ~DevServer();

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Account() const { return options_.account; }
  const std::string& Password() const { return options_.password; }
  const std::string& DevSecret() const { return options_.devSecret; }
  // The app page's address with the development secret, then `query` (e.g. "slot=2").
  std::string AppPageURL(std::string_view query = {}) const;
  bool TLS() const { return !options_.tlsCert.empty(); }
  Process& Proc() { return *process_; }

  // Inspection.
  std::vector<RecordedRequest> Requests(std::string_view operation = {});
  std::vector<TerminalEvent> Events();
  std::vector<nlohmann::json> RoomMessages(std::string_view roomID);  // every message, both roles
  nlohmann::json Sessions();  // session records, LAN tokens included
  nlohmann::json Devices();

  // State.
  bool ClearRequests();
  bool Reset();  // records, faults, scripts, tokens, devices, sessions, rooms
  bool Fail(std::string_view operation, const Fault& fault);
  bool ClearFaults();
  bool FailLogin(int times, int64_t code = 4001, std::string message = "invalid account or password");
  bool InvalidateTokens(bool refreshTokensToo = false);
  // The next get_session answers (of this session, or of any when empty)
  // report these statuses in turn; the stored session is not changed.
  bool ScriptSessionStatuses(const std::vector<std::string>& statuses, std::string_view sessionID = {});
  std::optional<nlohmann::json> OfferRoom(const RoomOffer& offer);  // the room record
  bool WithdrawRoom(std::string_view roomID, bool close = false);
  std::optional<TokenPair> AppToken();

  // Raw calls with the fixture's TLS trust, for tests that speak to the server
  // themselves; the development secret goes along to /_dev/ paths only, so
  // API calls reach the server exactly as the agent's do.
  HTTPResponse Call(std::string_view method, std::string_view path, std::optional<std::string> body = std::nullopt,
                    std::string_view accessToken = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Logs in with the server's account; empty on failure.
  std::optional<TokenPair> Login(std::string_view clientType = "agent");

 private:
  DevServer() = default;
  std::optional<nlohmann::json> control(std::string_view method, std::string_view path,
                                        const nlohmann::json& body = nullptr);

  DevServerOptions options_;
  std::unique_ptr<Process> process_;
  std::string baseURL_;
};

}  // namespace support
