#include "internal/client/json_codec.hpp"

#include <limits>

#include "internal/base/strings.hpp"
#include "internal/base/utf8.hpp"

namespace client::codec {

namespace {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + v.dump();
    case Json::value_t::null: return "null";
    default: return "value";
  }
}

// The parser's message without its "[json.exception.parse_error.101] " tag,
// and without the "; last read: '...'" excerpt: that excerpt can be part of a
// token or password, and the redacted body is quoted beside it anyway.
std::string parserText(const char* what) {
  std::string text(what);
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  size_t excerpt = text.find("; last read: ");
  if (excerpt != std::string::npos) text.erase(excerpt);
  return text;
}

}  // namespace

base::Result<Json> parseBody(std::string_view body) {
  try {
    // Bytes that are not UTF-8 inside strings become U+FFFD instead of failing
    // the whole answer; anywhere else they still are a syntax error.
    if (base::IsValidUTF8(body)) return Json::parse(body);
    return Json::parse(base::ToValidUTF8(body));
  } catch (const Json::exception& e) {
    return base::NewError(parserText(e.what()));
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }
}

base::Result<std::string> dump(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::NewError(parserText(e.what()));
  }
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Every member whose name matches ignoring case lands in the same field, so
  // the last one in the document wins, as with a case-insensitive decoder.
  const Json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (base::EqualFold(name, key)) found = &value;
  }
  return found;
}

base::Error typeError(const Json& v, const std::string& path, std::string_view type) {
  std::string where = path.empty() ? "value" : "field " + path;
  return base::NewError("json: cannot unmarshal " + kindOf(v) + " into " + where + " of type " + std::string(type));
}

base::Error decode(const Json& v, const std::string& path, std::string& out) {
  if (v.is_null()) return base::Error();
  if (!v.is_string()) return typeError(v, path, "string");
  out = v.get_ref<const std::string&>();
  return base::Error();
}

base::Error decode(const Json& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return base::Error();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return base::Error();
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return base::Error();
    }
  }
  return typeError(v, path, "int64");
}

base::Error decode(const Json& v, const std::string& path, bool& out) {
  if (v.is_null()) return base::Error();
  if (!v.is_boolean()) return typeError(v, path, "bool");
  out = v.get<bool>();
  return base::Error();
}

base::Error decode(const Json& v, const std::string& path, std::map<std::string, bool>& out) {
  if (v.is_null()) {
    out.clear();
    return base::Error();
  }
  if (!v.is_object()) return typeError(v, path, "map of bool");
  std::map<std::string, bool> m;
  for (const auto& [name, value] : v.items()) {
    bool b = false;
    if (base::Error err = decode(value, path.empty() ? name : path + "." + name, b)) return err;
    m[name] = b;
  }
  out = std::move(m);
  return base::Error();
}

ObjectReader::ObjectReader(const Json& v, std::string path, std::string_view type) : path_(std::move(path)) {
  if (v.is_object()) {
    object_ = &v;
  } else if (!v.is_null()) {
    err_ = typeError(v, path_, type);
  }
}

base::Error decode(const Json& v, const std::string& path, TokenPair& out) {
  return ObjectReader(v, path, "TokenPair")
      .Field("user_id", out.UserID)
      .Field("access_token", out.AccessToken)
      .Field("refresh_token", out.RefreshToken)
      .Field("expires_in", out.ExpiresIn)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, Device& out) {
  return ObjectReader(v, path, "Device")
      .Field("device_id", out.DeviceID)
      .Field("device_name", out.DeviceName)
      .Field("device_os_type", out.DeviceOSType)
      .Field("agent_version", out.AgentVersion)
      .Field("online_status", out.OnlineStatus)
      .Field("lan_addresses", out.LanAddresses)
      .Field("agent_cert_fingerprint", out.AgentCertFingerprint)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, Session& out) {
  return ObjectReader(v, path, "Session")
      .Field("session_id", out.SessionID)
      .Field("device_id", out.DeviceID)
      .Field("app_device_id", out.AppDeviceID)
      .Field("status", out.Status)
      .Field("lan_token", out.LanToken)
      .Field("expires_in", out.ExpiresIn)
      .Field("lan_token_valid", out.LanTokenValid)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, SessionTimelineItem& out) {
  return ObjectReader(v, path, "SessionTimelineItem")
      .Field("event", out.Event)
      .Field("session_id", out.SessionID)
      .Field("status", out.Status)
      .Field("from_status", out.FromStatus)
      .Field("to_status", out.ToStatus)
      .Field("timestamp", out.Timestamp)
      .Field("created_at", out.CreatedAt)
      .Field("message", out.Message)
      .Field("actor", out.Actor)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, SessionTimeline& out) {
  return ObjectReader(v, path, "SessionTimeline").Field("items", out.Items).Err();
}

base::Error decode(const Json& v, const std::string& path, TerminalVerifyResponse& out) {
  return ObjectReader(v, path, "TerminalVerifyResponse")
      .Field("session_id", out.SessionID)
      .Field("verified", out.Verified)
      .Field("lan_token_valid", out.LanTokenValid)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, ICEServer& out) {
  return ObjectReader(v, path, "ICEServer")
      .Field("urls", out.URLs)
      .Field("username", out.Username)
      .Field("credential", out.Credential)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, TerminalSignalingRoom& out) {
  return ObjectReader(v, path, "TerminalSignalingRoom")
      .Field("room_id", out.RoomID)
      .Field("task_id", out.TaskID)
      .Field("device_id", out.DeviceID)
      .Field("slot", out.Slot)
      .Field("app_device_id", out.AppDeviceID)
      .Field("expires_in", out.ExpiresIn)
      .Field("expires_at", out.ExpiresAt)
      .Field("ice_servers", out.ICEServers)
      .Field("output_rate_limit_bytes_per_sec", out.OutputRateLimitBytesPerSecond)
      .Err();
}

base::Error decode(const Json& v, const std::string& path, TerminalSignalingRooms& out) {
  return ObjectReader(v, path, "TerminalSignalingRooms").Field("items", out.Items).Err();
}

Json loginBody(const std::string& account, const std::string& clientType, const std::string& password) {
  Json j = Json::object();
  j["account"] = account;
  j["client_type"] = clientType;
  j["password"] = password;
  return j;
}

Json refreshBody(const std::string& refreshToken) {
  Json j = Json::object();
  j["refresh_token"] = refreshToken;
  return j;
}

Json encode(const RegisterDeviceRequest& r) {
  Json j = Json::object();
  j["device_name"] = r.DeviceName;
  j["device_os_type"] = r.DeviceOSType;
  j["device_fingerprint"] = r.DeviceFingerprint;
  j["agent_version"] = r.AgentVersion;
  j["lan_addresses"] = r.LanAddresses;
  j["agent_cert_fingerprint"] = r.AgentCertFingerprint;
  return j;
}

Json encode(const CreateSessionRequest& r) {
  Json j = Json::object();
  j["device_id"] = r.DeviceID;
  j["app_device_id"] = r.AppDeviceID;
  return j;
}

Json encode(const UpdateSessionStatusRequest& r) {
  Json j = Json::object();
  j["status"] = r.Status;
  return j;
}

Json encode(const TerminalVerifyRequest& r) {
  Json j = Json::object();
  j["lan_token"] = r.LanToken;
  j["app_device_id"] = r.AppDeviceID;
  return j;
}

Json encode(const TerminalLifecycleEventRequest& r) {
  Json j = Json::object();
  j["event"] = r.Event;
  j["actor"] = r.Actor;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

Json encode(const ICEServer& s) {
  Json j = Json::object();
  j["urls"] = s.URLs;
  if (!s.Username.empty()) j["username"] = s.Username;
  if (!s.Credential.empty()) j["credential"] = s.Credential;
  return j;
}

}  // namespace client::codec
