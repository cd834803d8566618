// DCEP messages (PPID 50) from the remote peer. An OPEN that parses must encode
// back to the bytes it was read from (trailing bytes aside).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webrtc/transport/dcep.hpp"

using namespace webrtc::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<DcepMessage> msg = ParseDcepMessage(bytes);
  if (!msg.ok()) return 0;
  if (msg->type == kDcepAck) return 0;
  if (msg->type != kDcepOpen) abort();
  base::Result<std::string> wire = EncodeDataChannelOpen(msg->open);
  if (!wire.ok()) abort();
  if (wire->size() > bytes.size() || bytes.substr(0, wire->size()) != *wire) abort();
  return 0;
}
