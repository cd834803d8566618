// The data channel establishment protocol (RFC 8832) and the SCTP payload protocol
// identifiers of WebRTC data channels (RFC 8831 section 8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace webrtc::transport {

// SCTP payload protocol identifiers.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinaryPartial = 52;  // deprecated, older browsers
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringPartial = 54;  // deprecated, older browsers
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

enum class PayloadKind { kUnknown, kControl, kText, kBinary };

struct PayloadInfo {
  PayloadKind kind = PayloadKind::kUnknown;
  bool empty = false;    // 56/57: the message is empty whatever single byte was sent
  bool partial = false;  // 52/54: a fragment of a larger message
};

PayloadInfo ClassifyPpid(uint32_t ppid);

// The PPID for an outgoing message (empty messages carry one byte with the
// "empty" identifiers, RFC 8831 section 6.6).
uint32_t PpidFor(bool text, bool empty);

// Message types (RFC 8832 section 8.2.1).
inline constexpr uint8_t kDcepAck = 0x02;
inline constexpr uint8_t kDcepOpen = 0x03;

// Channel types (RFC 8832 section 5.1): bit 0x80 = unordered.
enum class ChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

bool IsKnownChannelType(uint8_t type);

struct DataChannelOpen {
  ChannelType channelType = ChannelType::kReliable;
  uint16_t priority = 0;
  // Retransmissions (Rexmit types) or lifetime in ms (Timed types); ignored otherwise.
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;

  bool Ordered() const { return (static_cast<uint8_t>(channelType) & 0x80) == 0; }
  bool Reliable() const { return (static_cast<uint8_t>(channelType) & 0x7f) == 0; }
  bool LimitedRetransmits() const { return (static_cast<uint8_t>(channelType) & 0x7f) == 1; }
  bool LimitedLifetime() const { return (static_cast<uint8_t>(channelType) & 0x7f) == 2; }
};

// Header size of DATA_CHANNEL_OPEN before label and protocol.
inline constexpr size_t kDataChannelOpenHeaderSize = 12;

// Fails when the label or protocol is longer than 65535 bytes.
base::Result<std::string> EncodeDataChannelOpen(const DataChannelOpen& open);
std::string EncodeDataChannelAck();

// A DCEP message (PPID 50). Trailing bytes after a complete message are ignored.
struct DcepMessage {
  uint8_t type = 0;      // kDcepOpen or kDcepAck
  DataChannelOpen open;  // set for kDcepOpen
};

// Errors on an empty or truncated message, an unknown message type, or an
// unknown channel type.
base::Result<DcepMessage> ParseDcepMessage(std::string_view data);

// RFC 8832 section 6: the DTLS client opens channels on even stream ids, the
// DTLS server on odd ones.
inline bool StreamIdMatchesRole(uint16_t streamId, bool dtlsClient) {
  return (streamId % 2 == 0) == dtlsClient;
}

}  // namespace webrtc::transport
