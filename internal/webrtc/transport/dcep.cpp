#include "internal/webrtc/transport/dcep.hpp"

namespace webrtc::transport {
namespace {

void putU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void putU32(std::string& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v & 0xffff));
}

uint16_t getU16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]));
}

uint32_t getU32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(getU16(d, at)) << 16 | getU16(d, at + 2);
}

base::Error dcepError(std::string_view why) {
  return base::NewError("data channel message: " + std::string(why));
}

}  // namespace

PayloadInfo ClassifyPpid(uint32_t ppid) {
  switch (ppid) {
    case kPpidDcep: return {PayloadKind::kControl, false, false};
    case kPpidString: return {PayloadKind::kText, false, false};
    case kPpidBinary: return {PayloadKind::kBinary, false, false};
    case kPpidStringEmpty: return {PayloadKind::kText, true, false};
    case kPpidBinaryEmpty: return {PayloadKind::kBinary, true, false};
    case kPpidStringPartial: return {PayloadKind::kText, false, true};
    case kPpidBinaryPartial: return {PayloadKind::kBinary, false, true};
    default: return {};
  }
}

uint32_t PpidFor(bool text, bool empty) {
  if (text) return empty ? kPpidStringEmpty : kPpidString;
  return empty ? kPpidBinaryEmpty : kPpidBinary;
}

bool IsKnownChannelType(uint8_t type) {
  switch (type) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: return true;
    default: return false;
  }
}

base::Result<std::string> EncodeDataChannelOpen(const DataChannelOpen& open) {
  if (open.label.size() > UINT16_MAX || open.protocol.size() > UINT16_MAX) {
    return dcepError("label or protocol too long");
  }
  std::string out;
  out.reserve(kDataChannelOpenHeaderSize + open.label.size() + open.protocol.size());
  out += static_cast<char>(kDcepOpen);
  out += static_cast<char>(open.channelType);
  putU16(out, open.priority);
  putU32(out, open.reliabilityParameter);
  putU16(out, static_cast<uint16_t>(open.label.size()));
  putU16(out, static_cast<uint16_t>(open.protocol.size()));
  out += open.label;
  out += open.protocol;
  return out;
}

std::string EncodeDataChannelAck() { return std::string(1, static_cast<char>(kDcepAck)); }

base::Result<DcepMessage> ParseDcepMessage(std::string_view data) {
  if (data.empty()) return dcepError("empty");
  DcepMessage msg;
  msg.type = static_cast<uint8_t>(data[0]);
  if (msg.type == kDcepAck) return msg;
  if (msg.type != kDcepOpen) return dcepError("unknown message type");
  if (data.size() < kDataChannelOpenHeaderSize) return dcepError("truncated open");
  uint8_t channelType = static_cast<uint8_t>(data[1]);
  if (!IsKnownChannelType(channelType)) return dcepError("unknown channel type");
  DataChannelOpen& open = msg.open;
  open.channelType = static_cast<ChannelType>(channelType);
  open.priority = getU16(data, 2);
  open.reliabilityParameter = getU32(data, 4);
  size_t labelLength = getU16(data, 8);
  size_t protocolLength = getU16(data, 10);
  // Both lengths are at most 65535, so the sum cannot overflow.
  if (data.size() - kDataChannelOpenHeaderSize < labelLength + protocolLength) {
    return dcepError("truncated open");
  }
  open.label = std::string(data.substr(kDataChannelOpenHeaderSize, labelLength));
  open.protocol = std::string(data.substr(kDataChannelOpenHeaderSize + labelLength, protocolLength));
  return msg;
}

}  // namespace webrtc::transport
