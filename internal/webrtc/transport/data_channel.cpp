#include "internal/webrtc/transport/data_channel.hpp"

#include <utility>

#include "internal/webrtc/transport/sctp_association.hpp"

namespace webrtc::transport {

const char* DataChannelStateName(DataChannelState s) {
  switch (s) {
    case DataChannelState::kConnecting: return "connecting";
    case DataChannelState::kOpen: return "open";
    case DataChannelState::kClosing: return "closing";
    case DataChannelState::kClosed: return "closed";
  }
  return "unknown";
}

DataChannel::DataChannel(std::string label, DataChannelInit init) : label_(std::move(label)), init_(std::move(init)) {}

bool DataChannel::bind(std::weak_ptr<SctpAssociation> association, uint16_t sid, DataChannelState state) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closedUnbound_ || id_.load() >= 0) return false;
  association_ = std::move(association);
  id_ = sid;
  state_ = state;
  return true;
}

void DataChannel::unbind() {
  std::lock_guard<std::mutex> lock(mu_);
  association_.reset();
  id_ = -1;
  state_ = DataChannelState::kConnecting;
}

std::function<void()> DataChannel::takeOpenLocked() {
  if (openDelivered_ || !handlers_.on_open || !opened_.IsRaised() || closed_.IsRaised()) return nullptr;
  openDelivered_ = true;
  return handlers_.on_open;
}

void DataChannel::SetHandlers(DataChannelHandlers handlers) {
  std::function<void()> openNow;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_ = std::move(handlers);
    openNow = takeOpenLocked();
  }
  if (openNow) openNow();
}

void DataChannel::SetOnOpen(std::function<void()> fn) {
  std::function<void()> openNow;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_.on_open = std::move(fn);
    openNow = takeOpenLocked();
  }
  if (openNow) openNow();
}

void DataChannel::SetOnMessage(std::function<void(std::string data, bool is_string)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.on_message = std::move(fn);
  handlers_.on_message_offer = nullptr;  // else it would still take the messages
}

void DataChannel::SetOnMessageOffer(decltype(DataChannelHandlers::on_message_offer) fn) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.on_message_offer = std::move(fn);
  handlers_.on_message = nullptr;
}

void DataChannel::SetOnClose(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.on_close = std::move(fn);
}

void DataChannel::SetOnError(std::function<void(base::Error)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.on_error = std::move(fn);
}

DataChannelHandlers DataChannel::Handlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handlers_;
}

base::Error DataChannel::SendText(std::string_view text) { return send(text, true); }

base::Error DataChannel::SendBinary(std::string_view data) { return send(data, false); }

base::Error DataChannel::send(std::string_view data, bool text) {
  std::shared_ptr<SctpAssociation> association;
  {
    std::lock_guard<std::mutex> lock(mu_);
    association = association_.lock();
  }
  if (!association) return base::NewError("data channel is not open");
  return association->Send(shared_from_this(), data, text);
}

void DataChannel::Close() {
  std::shared_ptr<SctpAssociation> association;
  bool unbound = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (id_.load() >= 0) {
      association = association_.lock();
    } else if (!closedUnbound_) {
      // From here on the association will not take it.
      unbound = closedUnbound_ = true;
      state_ = DataChannelState::kClosed;
    }
  }
  if (association) {
    association->CloseChannel(shared_from_this());
    return;
  }
  if (unbound) fireClose();
}

base::Error DataChannel::WaitBufferedAmountAtMost(size_t threshold, const base::Context& ctx) {
  base::Signal ready = WhenBufferedAmountAtMost(threshold);
  int which = base::WaitAny({ready, ctx.Done()});
  // Whichever came first, the entry is no longer needed.
  ForgetBufferedAmountSignal(ready);
  if (buffered_.load() <= threshold) return {};
  if (which == 0) return base::NewError("data channel is not open");
  return ctx.Err();
}

base::Signal DataChannel::WhenBufferedAmountAtMost(size_t threshold) {
  base::Signal ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (buffered_.load() > threshold && !closed_.IsRaised()) {
      waiters_.push_back(Waiter{threshold, ready});
      return ready;
    }
  }
  ready.Raise();
  return ready;
}

void DataChannel::ForgetBufferedAmountSignal(const base::Signal& signal) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(waiters_, [&](const Waiter& w) { return w.ready == signal; });
}

void DataChannel::bufferedChanged() {
  std::vector<base::Signal> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t now = buffered_.load();
    const bool closed = closed_.IsRaised();
    // A raised entry has done its job; dropping it here keeps the list to the
    // waiters still waiting.
    std::erase_if(waiters_, [&](const Waiter& w) {
      if (!closed && now > w.threshold) return false;
      ready.push_back(w.ready);
      return true;
    });
  }
  for (auto& s : ready) s.Raise();
}

void DataChannel::fireOpen() {
  // A channel that started closing before its open came through is not reported open.
  if (closed_.IsRaised()) return;
  opened_.Raise();
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = takeOpenLocked();
  }
  if (fn) fn();
}

void DataChannel::fireError(base::Error err) {
  std::function<void(base::Error)> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = handlers_.on_error;
  }
  if (fn) fn(std::move(err));
}

void DataChannel::fireClose() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = handlers_.on_close;
  }
  closed_.Raise();
  bufferedChanged();
  if (fn) fn();
  clearHandlers();
}

void DataChannel::clearHandlers() {
  DataChannelHandlers old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(handlers_);
    handlers_ = DataChannelHandlers{};
  }
  // `old` is destroyed here, outside the lock: a handler's captures may own this channel.
}

}  // namespace webrtc::transport
