// The terminal's view of a data channel: text in through a bounded queue, text
// out, and a done signal raised once when the channel or its connection ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminalbridge/terminal_data_channel.hpp"
#include "internal/webrtc/transport/data_channel.hpp"

namespace webrtc {

// Received messages waiting for the bridge. While the queue is full the
// channel answers "full" and the association holds the message and stops
// reading, so SCTP's receive window pushes back on the app; the network
// thread and other peers carry on.
inline constexpr size_t kDataChannelMessageQueue = 32;

// Outgoing back-pressure. Once this much waits for the peer's window, a send
// waits until the backlog is down to the low mark (or the channel is done):
// a sender faster than the path then slows to the path's pace instead of
// running into the stack's send limit, which would end the room.
inline constexpr size_t kSendHighWater = 1u << 20;
inline constexpr size_t kSendLowWater = 256u << 10;

// It is the bridge's channel as it stands, done signal included.
class WebRTCDataChannel final : public terminalbridge::TerminalDataChannel,
                                public terminalbridge::DataChannelDoneNotifier,
                                public std::enable_shared_from_this<WebRTCDataChannel> {
 public:
  // Returns at once when the channel is open; else waits for it to open or for
  // the context's end (its error). A channel that closes before opening is
  // not reported: the wait goes on until the context ends.
  base::Error WaitOpen(const base::Context& ctx);
  // Waits while more than kSendHighWater is queued (see above); returns an
  // error once done is raised during that wait.
  base::Error SendText(const std::string& text) override;
  // Never waits: raised once SendText would not wait for room (at once when
  // it would not now), or once the channel is done.
  base::Signal SendRoom() override;
  // A binary message, for tools and tests; the terminal speaks text only.
  base::Error SendBinary(const std::string& data);
  // The receiving side of the queue; it is never closed.
  base::Channel<std::string> Messages() override { return messages_; }
  base::Signal Done() override { return done_; }
  // Raised once the channel is open (the open state itself is ReadyState's).
  base::Signal Opened() const { return opened_; }
  bool IsOpen() const { return raw_->ReadyState() == transport::DataChannelState::kOpen; }
  // Raises done (once), then closes the channel.
  base::Error Close() override;

  const std::string& Label() const { return raw_->Label(); }

  // Raises done, at most once over the wrapper's life, and ends any send
  // waiting for room.
  void closeDone() {
    done_.Raise();
    cancelSends_();
  }

  WebRTCDataChannel(const WebRTCDataChannel&) = delete;
  WebRTCDataChannel& operator=(const WebRTCDataChannel&) = delete;

 private:
  explicit WebRTCDataChannel(std::shared_ptr<transport::DataChannel> raw);
  // Never waits: a message that finds the queue full stays with the
  // association, which is resumed once there is room or done is raised.
  transport::MessageTaken offerMessage(std::string& data, bool isString,
                                       transport::DataChannelHandlers::resume_fn resume);
  base::Error waitForRoom();
  friend std::shared_ptr<WebRTCDataChannel> newWebRTCDataChannel(std::shared_ptr<transport::DataChannel> raw);

  const std::shared_ptr<transport::DataChannel> raw_;
  base::Channel<std::string> messages_{kDataChannelMessageQueue};
  base::Signal opened_;  // raising is idempotent: it happens once
  base::Signal done_;    // likewise
  // Ended with done: a send waiting for the peer's window ends with it.
  base::Context sendCtx_;
  base::CancelFunc cancelSends_;
};

// Wraps a stack data channel and registers its handlers.
std::shared_ptr<WebRTCDataChannel> newWebRTCDataChannel(std::shared_ptr<transport::DataChannel> raw);

}  // namespace webrtc
