// The JSON payloads carried through the signaling room: a session description in the
// W3C RTCSessionDescriptionInit shape and an ICE candidate in the RTCIceCandidateInit
// shape. Members are written in the order browsers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace webrtc::sdp {

// Fixed errors for bad description payloads.
extern const base::Error ErrSdpRequired;     // "sdp is required"
extern const base::Error ErrInvalidSdpType;  // "invalid sdp type"

enum class SdpType { kUnknown = 0, kOffer, kPranswer, kAnswer, kRollback };

// "offer", "pranswer", "answer", "rollback"; "unknown" for any other value.
std::string SdpTypeName(SdpType type);
// The type named exactly (case-sensitive), or kUnknown.
SdpType SdpTypeFromName(std::string_view name);

// A description with its type, as the stack hands it around.
struct SessionDescriptionInit {
  SdpType type = SdpType::kUnknown;
  std::string sdp;
};

// The payload as it travels: "type" is left out when empty.
struct SessionDescriptionPayload {
  std::string type;
  std::string sdp;
};

// {"type":..., "sdp":...}. Fails only when a text is not valid UTF-8.
base::Result<std::string> EncodeSessionDescriptionPayload(const SessionDescriptionPayload& p);
// Reads the members without judging them; a payload that is not a JSON object, or
// whose members have the wrong JSON type, yields the JSON reader's error.
base::Result<SessionDescriptionPayload> DecodeSessionDescriptionPayload(std::string_view text);

// The payload of a description: "type" by name and "sdp".
base::Result<std::string> marshalSessionDescription(const SessionDescriptionInit& desc);
// JSON errors as the reader reports them; ErrSdpRequired for an empty or missing "sdp";
// an empty or missing "type" takes `fallback`; any other name than the four exact ones
// yields ErrInvalidSdpType.
base::Result<SessionDescriptionInit> unmarshalSessionDescription(std::string_view payload,
                                                                 SdpType fallback);

// RTCIceCandidateInit. A missing or null member reads as its empty state.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." (empty = end of candidates)
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

// {"candidate":...,"sdpMid":...,"sdpMLineIndex":...,"usernameFragment":...} with null
// for absent members. Fails only when a text is not valid UTF-8.
base::Result<std::string> MarshalIceCandidate(const IceCandidateInit& init);
// JSON errors as the reader reports them (not an object, a member of the wrong type,
// an sdpMLineIndex outside 0..65535).
base::Result<IceCandidateInit> UnmarshalIceCandidate(std::string_view payload);

}  // namespace webrtc::sdp
