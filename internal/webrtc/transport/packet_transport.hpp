// The seam between the transport layers: each layer (ICE, DTLS, SCTP) holds the
// one below it through this interface, so every layer can be tested over an
// in-memory link or a real one alike.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.hpp"

namespace webrtc::transport {

enum class TransportState { kNew, kConnecting, kConnected, kFailed, kClosed };

const char* TransportStateName(TransportState s);

// A datagram transport. Send may be called from any thread. Handlers are called
// on the transport's own thread, one at a time; they must not block for long and
// must not call SetReceiveHandler/SetStateHandler.
class PacketTransport {
 public:
  using packet_handler = std::function<void(std::string_view packet)>;
  using state_handler = std::function<void(TransportState state)>;

  virtual ~PacketTransport() = default;

  virtual base::Error Send(std::string_view packet) = 0;
  virtual void SetReceiveHandler(packet_handler handler) = 0;
  virtual void SetStateHandler(state_handler handler) = 0;
  virtual TransportState State() const = 0;
};

inline const char* TransportStateName(TransportState s) {
  switch (s) {
    case TransportState::kNew: return "new";
    case TransportState::kConnecting: return "connecting";
    case TransportState::kConnected: return "connected";
    case TransportState::kFailed: return "failed";
    case TransportState::kClosed: return "closed";
  }
  return "unknown";
}

}  // namespace webrtc::transport
