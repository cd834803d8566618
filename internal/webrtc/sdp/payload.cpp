#include "internal/webrtc/sdp/payload.hpp"

#include <nlohmann/json.hpp>

namespace webrtc::sdp {

const base::Error ErrSdpRequired = base::NewError("sdp is required");
const base::Error ErrInvalidSdpType = base::NewError("invalid sdp type");

namespace {

using Json = nlohmann::ordered_json;

// Parses an object; JSON null counts as an object without members, the way
// browsers' dictionary conversion treats it.
base::Result<Json> parseObject(std::string_view text) {
  try {
    Json j = Json::parse(text.begin(), text.end());
    if (j.is_null()) return Json::object();
    if (!j.is_object()) {
      return base::NewError("json: cannot unmarshal " + std::string(j.type_name()) +
                            " into an object");
    }
    return j;
  } catch (const Json::exception& e) {
    return base::NewError(e.what());
  }
}

base::Error memberTypeError(std::string_view name, const Json& v, std::string_view want) {
  return base::NewError("json: cannot unmarshal " + std::string(v.type_name()) + " into member \"" +
                        std::string(name) + "\" of type " + std::string(want));
}

// A text member: missing or null leaves `out` unset.
base::Error readOptionalString(const Json& obj, const char* name, std::optional<std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return memberTypeError(name, *it, "string");
  out = it->get<std::string>();
  return {};
}

base::Result<std::string> dump(const Json& j) {
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return base::NewError(e.what());
  }
}

}  // namespace

std::string SdpTypeName(SdpType type) {
  switch (type) {
    case SdpType::kOffer: return "offer";
    case SdpType::kPranswer: return "pranswer";
    case SdpType::kAnswer: return "answer";
    case SdpType::kRollback: return "rollback";
    case SdpType::kUnknown: break;
  }
  return "unknown";
}

SdpType SdpTypeFromName(std::string_view name) {
  if (name == "offer") return SdpType::kOffer;
  if (name == "pranswer") return SdpType::kPranswer;
  if (name == "answer") return SdpType::kAnswer;
  if (name == "rollback") return SdpType::kRollback;
  return SdpType::kUnknown;
}

base::Result<std::string> EncodeSessionDescriptionPayload(const SessionDescriptionPayload& p) {
  Json j = Json::object();
  if (!p.type.empty()) j["type"] = p.type;
  j["sdp"] = p.sdp;
  return dump(j);
}

base::Result<SessionDescriptionPayload> DecodeSessionDescriptionPayload(std::string_view text) {
  base::Result<Json> j = parseObject(text);
  if (!j.ok()) return j.error();
  std::optional<std::string> type, sdp;
  if (base::Error err = readOptionalString(*j, "type", type)) return err;
  if (base::Error err = readOptionalString(*j, "sdp", sdp)) return err;
  return SessionDescriptionPayload{type.value_or(""), sdp.value_or("")};
}

base::Result<std::string> marshalSessionDescription(const SessionDescriptionInit& desc) {
  return EncodeSessionDescriptionPayload({SdpTypeName(desc.type), desc.sdp});
}

base::Result<SessionDescriptionInit> unmarshalSessionDescription(std::string_view payload,
                                                                 SdpType fallback) {
  base::Result<SessionDescriptionPayload> p = DecodeSessionDescriptionPayload(payload);
  if (!p.ok()) return p.error();
  if (p->sdp.empty()) return ErrSdpRequired;
  SessionDescriptionInit out;
  out.sdp = std::move(p->sdp);
  if (p->type.empty()) {
    out.type = fallback;
  } else {
    out.type = SdpTypeFromName(p->type);
    if (out.type == SdpType::kUnknown) return ErrInvalidSdpType;
  }
  return out;
}

base::Result<std::string> MarshalIceCandidate(const IceCandidateInit& init) {
  Json j = Json::object();
  j["candidate"] = init.candidate;
  j["sdpMid"] = init.sdpMid ? Json(*init.sdpMid) : Json(nullptr);
  j["sdpMLineIndex"] = init.sdpMLineIndex ? Json(*init.sdpMLineIndex) : Json(nullptr);
  j["usernameFragment"] = init.usernameFragment ? Json(*init.usernameFragment) : Json(nullptr);
  return dump(j);
}

base::Result<IceCandidateInit> UnmarshalIceCandidate(std::string_view payload) {
  base::Result<Json> j = parseObject(payload);
  if (!j.ok()) return j.error();
  IceCandidateInit out;
  std::optional<std::string> candidate;
  if (base::Error err = readOptionalString(*j, "candidate", candidate)) return err;
  out.candidate = candidate.value_or("");
  if (base::Error err = readOptionalString(*j, "sdpMid", out.sdpMid)) return err;
  if (base::Error err = readOptionalString(*j, "usernameFragment", out.usernameFragment)) {
    return err;
  }
  auto it = j->find("sdpMLineIndex");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return memberTypeError("sdpMLineIndex", *it, "uint16");
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v > UINT16_MAX) return memberTypeError("sdpMLineIndex", *it, "uint16");
      out.sdpMLineIndex = static_cast<uint16_t>(v);
    } else {
      int64_t v = it->get<int64_t>();
      if (v < 0 || v > UINT16_MAX) return memberTypeError("sdpMLineIndex", *it, "uint16");
      out.sdpMLineIndex = static_cast<uint16_t>(v);
    }
  }
  return out;
}

}  // namespace webrtc::sdp
