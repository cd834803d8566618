#include "internal/webrtc/transport/peer_data_channel.hpp"

#include <utility>

namespace webrtc::transport {

PeerDataChannel::PeerDataChannel(std::string label, DataChannelInit init)
    : label_(std::move(label)), init_(std::move(init)) {}

DataChannelState PeerDataChannel::ReadyState() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closedEarly_) return DataChannelState::kClosed;
  return channel_ ? channel_->ReadyState() : DataChannelState::kConnecting;
}

int PeerDataChannel::StreamId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_ ? channel_->Id() : -1;
}

void PeerDataChannel::SetHandlers(DataChannelHandlers handlers) {
  std::function<void()> openNow;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_ = std::move(handlers);
    forwardMessagesLocked();
    if (opened_.IsRaised() && !openDelivered_ && handlers_.on_open && !closed_.IsRaised()) {
      openDelivered_ = true;
      openNow = handlers_.on_open;
    }
  }
  if (openNow) openNow();
}

base::Error PeerDataChannel::SendText(std::string_view text) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch = channel_;
  }
  if (!ch) return base::NewError("data channel is not open");
  return ch->SendText(text);
}

base::Error PeerDataChannel::SendBinary(std::string_view data) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch = channel_;
  }
  if (!ch) return base::NewError("data channel is not open");
  return ch->SendBinary(data);
}

void PeerDataChannel::Close() {
  std::shared_ptr<DataChannel> ch;
  bool early = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch = channel_;
    if (!ch && !closedEarly_) early = closedEarly_ = true;
  }
  if (ch) {
    ch->Close();
    return;
  }
  if (early) fireClose();
}

size_t PeerDataChannel::BufferedAmount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_ ? channel_->BufferedAmount() : 0;
}

base::Error PeerDataChannel::WaitBufferedAmountAtMost(size_t threshold, const base::Context& ctx) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch = channel_;
  }
  if (!ch) return base::Error();  // nothing is buffered before the channel exists
  return ch->WaitBufferedAmountAtMost(threshold, ctx);
}

base::Signal PeerDataChannel::WhenBufferedAmountAtMost(size_t threshold) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch = channel_;
  }
  if (ch) return ch->WhenBufferedAmountAtMost(threshold);
  base::Signal ready;
  ready.Raise();
  return ready;
}

void PeerDataChannel::ForgetBufferedAmountSignal(const base::Signal& signal) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch = channel_;
  }
  if (ch) ch->ForgetBufferedAmountSignal(signal);
}

DataChannelHandlers PeerDataChannel::ForwardingHandlers() {
  std::weak_ptr<PeerDataChannel> weak = weak_from_this();
  DataChannelHandlers h;
  h.on_open = [weak] {
    if (auto self = weak.lock()) self->fireOpen();
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    setMessageForwarder(h);
  }
  h.on_close = [weak] {
    if (auto self = weak.lock()) self->fireClose();
  };
  h.on_error = [weak](base::Error err) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(base::Error)> fn;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      fn = self->handlers_.on_error;
    }
    if (fn) fn(std::move(err));
  };
  return h;
}

void PeerDataChannel::Adopt(std::shared_ptr<DataChannel> channel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel_ = channel;
    // The consumer may have changed its handlers since ForwardingHandlers.
    forwardMessagesLocked();
  }
  // The stack raises a channel's Closed() as soon as closing starts, from the
  // closing thread; a message handler waiting on ours must see it then, not
  // when on_close comes through the handlers it is holding up.
  std::weak_ptr<PeerDataChannel> weak = weak_from_this();
  channel->Closed().Subscribe([weak] {
    if (auto self = weak.lock()) self->closed_.Raise();
  });
  // A channel the remote opened arrives open: its on_open has passed.
  if (channel->ReadyState() == DataChannelState::kOpen) fireOpen();
}

void PeerDataChannel::setMessageForwarder(DataChannelHandlers& h) {
  std::weak_ptr<PeerDataChannel> weak = weak_from_this();
  h.on_message = nullptr;
  h.on_message_offer = nullptr;
  if (handlers_.on_message && !handlers_.on_message_offer) {
    // Runs where a handler may wait. Should the consumer have turned to an
    // offer meanwhile, it is offered the message here, waiting for its resume.
    h.on_message = [weak](std::string data, bool isString) {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(std::string, bool)> fn;
      decltype(self->handlers_.on_message_offer) offer;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        fn = self->handlers_.on_message;
        offer = self->handlers_.on_message_offer;
      }
      if (fn && !offer) {
        fn(std::move(data), isString);
        return;
      }
      while (offer) {
        base::Signal resumed;
        if (offer(data, isString, [resumed]() mutable { resumed.Raise(); }) == MessageTaken::kTaken) return;
        if (base::WaitAny({resumed, self->closed_}) != 0) return;
      }
    };
    return;
  }
  // Runs on the event loop. Should the consumer have turned to a plain
  // on_message meanwhile, that one message is handed to it here.
  h.on_message_offer = [weak](std::string& data, bool isString, DataChannelHandlers::resume_fn resume) {
    auto self = weak.lock();
    if (!self) return MessageTaken::kTaken;
    std::function<void(std::string, bool)> fn;
    decltype(self->handlers_.on_message_offer) offer;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      fn = self->handlers_.on_message;
      offer = self->handlers_.on_message_offer;
    }
    if (offer) return offer(data, isString, std::move(resume));
    if (fn) fn(std::move(data), isString);
    return MessageTaken::kTaken;
  };
}

void PeerDataChannel::forwardMessagesLocked() {
  if (!channel_) return;
  DataChannelHandlers h;
  setMessageForwarder(h);
  if (h.on_message) {
    channel_->SetOnMessage(std::move(h.on_message));
  } else {
    channel_->SetOnMessageOffer(std::move(h.on_message_offer));
  }
}

bool PeerDataChannel::ClosedEarly() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closedEarly_;
}

bool PeerDataChannel::CloseDelivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closeDelivered_;
}

void PeerDataChannel::fireOpen() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.IsRaised()) return;
    opened_.Raise();
    if (openDelivered_) return;
    if (handlers_.on_open) {
      openDelivered_ = true;
      fn = handlers_.on_open;
    }
  }
  if (fn) fn();
}

void PeerDataChannel::fireClose() {
  std::function<void()> fn;
  DataChannelHandlers old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closeDelivered_) return;
    closeDelivered_ = true;
    fn = handlers_.on_close;
  }
  closed_.Raise();
  if (fn) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(handlers_);
    handlers_ = DataChannelHandlers{};
  }
  // `old` goes outside the lock: its captures may own this channel.
}

}  // namespace webrtc::transport
