// JSON reading and writing of the control API records, kept out of client.hpp
// so that the parser's headers stay inside this module.
//
// Answers are read leniently, the way servers written against a Go-style
// decoder expect: a missing member or a JSON null leaves the field empty,
// unknown members are ignored, a member name matches regardless of ASCII case,
// but a member of the wrong type is an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/client/model.hpp"

namespace client::codec {

using Json = nlohmann::ordered_json;

// Parses a whole answer body. The error is the parser's own text.
base::Result<Json> parseBody(std::string_view body);

// Writes compact JSON; text that is not valid UTF-8 is written with U+FFFD.
base::Result<std::string> dump(const Json& value);

// The member named `key`, matched ignoring ASCII case (the last match wins),
// or nullptr.
const Json* member(const Json& object, std::string_view key);

// Decoders: `path` names the value in error texts ("data.items.slot").
base::Error decode(const Json& v, const std::string& path, std::string& out);
base::Error decode(const Json& v, const std::string& path, int64_t& out);
base::Error decode(const Json& v, const std::string& path, bool& out);
base::Error decode(const Json& v, const std::string& path, std::map<std::string, bool>& out);
base::Error decode(const Json& v, const std::string& path, TokenPair& out);
base::Error decode(const Json& v, const std::string& path, Device& out);
base::Error decode(const Json& v, const std::string& path, Session& out);
base::Error decode(const Json& v, const std::string& path, SessionTimelineItem& out);
base::Error decode(const Json& v, const std::string& path, SessionTimeline& out);
base::Error decode(const Json& v, const std::string& path, TerminalVerifyResponse& out);
base::Error decode(const Json& v, const std::string& path, ICEServer& out);
base::Error decode(const Json& v, const std::string& path, TerminalSignalingRoom& out);
base::Error decode(const Json& v, const std::string& path, TerminalSignalingRooms& out);

// "json: cannot unmarshal <kind> into field <path> of type <type>"
base::Error typeError(const Json& v, const std::string& path, std::string_view type);

// A JSON array into a list; null empties the list, a null element is an empty element.
template <class T>
base::Error decode(const Json& v, const std::string& path, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return base::Error();
  }
  if (!v.is_array()) return typeError(v, path, "list");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (base::Error err = decode(v[i], path, items[i])) return err;
  }
  out = std::move(items);
  return base::Error();
}

// Reads the members of one JSON object into fields; the first error sticks.
class ObjectReader {
 public:
  ObjectReader(const Json& v, std::string path, std::string_view type);

  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (err_ || object_ == nullptr) return *this;
    if (const Json* m = member(*object_, key)) {
      err_ = decode(*m, path_.empty() ? std::string(key) : path_ + "." + std::string(key), out);
    }
    return *this;
  }

  base::Error Err() const { return err_; }

 private:
  const Json* object_ = nullptr;  // null for a JSON null: nothing to read
  std::string path_;
  base::Error err_;
};

// The answer envelope around an operation's data.
template <class T>
struct Envelope {
  int64_t Code = 0;     // "code"; missing means 0
  std::string Message;  // "message"
  T Data{};             // "data"
};

template <class T>
base::Error decodeEnvelope(const Json& root, Envelope<T>& env) {
  return ObjectReader(root, "", "envelope").Field("code", env.Code).Field("message", env.Message).Field("data", env.Data).Err();
}

// Request bodies, members in wire order.
Json loginBody(const std::string& account, const std::string& clientType, const std::string& password);
Json refreshBody(const std::string& refreshToken);
Json encode(const RegisterDeviceRequest& r);
Json encode(const CreateSessionRequest& r);
Json encode(const UpdateSessionStatusRequest& r);
Json encode(const TerminalVerifyRequest& r);
Json encode(const TerminalLifecycleEventRequest& r);
Json encode(const ICEServer& s);

}  // namespace client::codec
