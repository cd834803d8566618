// What the data-channel bridge needs of a channel, apart from the bridge
// itself: a WebRTC channel implements it without linking the terminal code.
#pragma once

#include <optional>
#include <string>

#include "internal/base/channel.hpp"
#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"

namespace terminalbridge {

// What the bridge needs of a data channel.
class TerminalDataChannel {
 public:
  virtual ~TerminalDataChannel() = default;
  // Closes the channel; the bridge never calls it, its owner does.
  virtual base::Error Close() = 0;
  // Every text message received, in arrival order. A channel may close the
  // queue when no more will come.
  virtual base::Channel<std::string> Messages() = 0;
  virtual base::Error SendText(const std::string& text) = 0;
  // Raised once a SendText would not wait for room (or the channel is done);
  // a channel whose sends never wait returns a raised signal. Never waits.
  virtual base::Signal SendRoom() {
    base::Signal room;
    room.Raise();
    return room;
  }
};

// Offered by a channel that can tell when it has closed.
class DataChannelDoneNotifier {
 public:
  virtual ~DataChannelDoneNotifier() = default;
  // Raised once the channel has closed.
  virtual base::Signal Done() = 0;
};

// The channel's done signal, or nullopt when it offers none.
inline std::optional<base::Signal> TryDone(TerminalDataChannel& channel) {
  if (auto* n = dynamic_cast<DataChannelDoneNotifier*>(&channel)) return n->Done();
  return std::nullopt;
}

}  // namespace terminalbridge
