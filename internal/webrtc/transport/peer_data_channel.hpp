// The data channel a PeerConnection hands out: a stable handle for a channel
// on the SCTP association, made before the association exists when the offerer
// asks for a channel before the answer fixed the association's settings.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"
#include "internal/webrtc/transport/data_channel.hpp"

namespace webrtc::transport {

class PeerDataChannel : public std::enable_shared_from_this<PeerDataChannel> {
 public:
  PeerDataChannel(std::string label, DataChannelInit init);

  const std::string& Label() const { return label_; }
  const DataChannelInit& Init() const { return init_; }
  DataChannelState ReadyState() const;
  // The SCTP stream the channel runs on; -1 before it has one.
  int StreamId() const;

  // Handlers run as the association runs them (see DataChannelHandlers:
  // on_message_offer may answer "full", and on_message may wait, off the event
  // loop, either of which holds back reading from SCTP). An on_open set on a
  // channel that is already open runs once, at once.
  void SetHandlers(DataChannelHandlers handlers);

  base::Error SendText(std::string_view text);
  base::Error SendBinary(std::string_view data);
  // Safe from any thread, any number of times.
  void Close();

  size_t BufferedAmount() const;
  base::Error WaitBufferedAmountAtMost(size_t threshold, const base::Context& ctx);
  // Never waits; see DataChannel::WhenBufferedAmountAtMost (raised at once
  // before the channel exists, when nothing can be buffered).
  base::Signal WhenBufferedAmountAtMost(size_t threshold);
  void ForgetBufferedAmountSignal(const base::Signal& signal);

  base::Signal Opened() const { return opened_; }
  // Raised as soon as the channel starts closing (locally, remotely or with
  // its connection), before on_close runs.
  base::Signal Closed() const { return closed_; }

  // For PeerConnection: handlers for the association's channel that forward to
  // this one, and the channel once it exists.
  DataChannelHandlers ForwardingHandlers();
  void Adopt(std::shared_ptr<DataChannel> channel);
  // True when Close came before the channel existed (it is then never made).
  bool ClosedEarly() const;
  // True once on_close has been delivered (or is being delivered).
  bool CloseDelivered() const;

 private:
  void fireOpen();
  void fireClose();
  // The association's message handler takes the form of the consumer's (one
  // that may wait must be handed its messages off the event loop). With mu_
  // held; the channel's lock comes after it.
  void forwardMessagesLocked();
  void setMessageForwarder(DataChannelHandlers& h);

  const std::string label_;
  const DataChannelInit init_;
  base::Signal opened_;
  base::Signal closed_;

  // Lock order: taken before a DataChannel's own lock; never held while a handler runs.
  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<DataChannel> channel_;
  DataChannelHandlers handlers_;
  bool openDelivered_ = false;
  bool closeDelivered_ = false;
  bool closedEarly_ = false;
};

}  // namespace webrtc::transport
