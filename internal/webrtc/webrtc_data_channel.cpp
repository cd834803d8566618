#include "internal/webrtc/webrtc_data_channel.hpp"

#include <mutex>
#include <tuple>

#include "internal/base/log.hpp"
#include "internal/base/utf8.hpp"

namespace webrtc {

WebRTCDataChannel::WebRTCDataChannel(std::shared_ptr<transport::DataChannel> raw) : raw_(std::move(raw)) {
  std::tie(sendCtx_, cancelSends_) = base::WithCancel(base::Context::Background());
}

std::shared_ptr<WebRTCDataChannel> newWebRTCDataChannel(std::shared_ptr<transport::DataChannel> raw) {
  std::shared_ptr<WebRTCDataChannel> dc(new WebRTCDataChannel(std::move(raw)));
  // The handlers hold the wrapper: a channel the peer does not store still
  // has its handlers, as long as the channel lives. The stack drops them when
  // the channel closes, which ends the cycle.
  transport::DataChannelHandlers h;
  h.on_open = [dc] {
    base::Debugf("remote terminal p2p data channel open label=%s", dc->Label().c_str());
    dc->opened_.Raise();
  };
  h.on_close = [dc] {
    base::Debugf("remote terminal p2p data channel closed label=%s", dc->Label().c_str());
    dc->closeDone();
  };
  h.on_error = [dc](base::Error err) {
    base::Logf("remote terminal p2p data channel error label=%s error=%s", dc->Label().c_str(),
               err.Message().c_str());
    dc->closeDone();
  };
  h.on_message_offer = [dc](std::string& data, bool isString, transport::DataChannelHandlers::resume_fn resume) {
    return dc->offerMessage(data, isString, std::move(resume));
  };
  // Done follows the stack's close at once rather than after the events
  // queued before on_close: a message waiting for room is dropped then, and a
  // send waiting for the peer's window ends.
  std::weak_ptr<WebRTCDataChannel> weak = dc;
  dc->raw_->Closed().Subscribe([weak] {
    if (auto self = weak.lock()) self->closeDone();
  });
  dc->raw_->SetHandlers(std::move(h));
  return dc;
}

transport::MessageTaken WebRTCDataChannel::offerMessage(std::string& data, bool isString,
                                                        transport::DataChannelHandlers::resume_fn resume) {
  using transport::MessageTaken;
  if (!base::IsValidUTF8(data)) {
    base::Logf("remote terminal p2p data channel dropped invalid utf8 message len=%zu is_string=%s", data.size(),
               isString ? "true" : "false");
    return MessageTaken::kTaken;
  }
  // Binary messages that are valid UTF-8 pass as text too. Once done, nobody
  // reads the queue any more: the message is dropped.
  if (done_.IsRaised()) return MessageTaken::kTaken;
  if (messages_.TrySendKeep(data) != base::SendStatus::kFull) return MessageTaken::kTaken;

  // Room in the queue or done, whichever comes first, resumes the association
  // once; the other registration is withdrawn then, so a queue that is often
  // full does not pile up callbacks on done over the channel's life.
  struct Pending {
    std::mutex mu;
    transport::DataChannelHandlers::resume_fn resume;  // empty once it has run
    uint64_t doneSub = 0;
    uint64_t roomWait = 0;
    bool registered = false;  // both ids above are final
  };
  auto pending = std::make_shared<Pending>();
  pending->resume = std::move(resume);
  // Weak: the callbacks sit in this wrapper's own signal and queue.
  std::weak_ptr<WebRTCDataChannel> weak = weak_from_this();
  auto fire = [pending, weak] {
    transport::DataChannelHandlers::resume_fn fn;
    uint64_t doneSub = 0, roomWait = 0;
    bool registered = false;
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      fn = std::move(pending->resume);
      pending->resume = nullptr;
      registered = pending->registered;
      doneSub = pending->doneSub;
      roomWait = pending->roomWait;
    }
    if (!fn) return;
    // Before the ids are final, the registering side withdraws them itself.
    if (auto self = weak.lock(); self && registered) {
      self->done_.Unsubscribe(doneSub);
      self->messages_.CancelWait(roomWait);
    }
    fn();
  };
  uint64_t doneSub = done_.Subscribe(fire);
  uint64_t roomWait = messages_.WhenWritable(fire);
  bool fired = false;
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    fired = !pending->resume;
    pending->doneSub = doneSub;
    pending->roomWait = roomWait;
    pending->registered = true;
  }
  if (fired) {
    done_.Unsubscribe(doneSub);
    messages_.CancelWait(roomWait);
  }
  return MessageTaken::kFull;
}

base::Error WebRTCDataChannel::WaitOpen(const base::Context& ctx) {
  if (raw_->ReadyState() == transport::DataChannelState::kOpen) return base::Error();
  if (base::WaitAny({opened_, ctx.Done()}) == 0) return base::Error();
  return ctx.Err();
}

base::Error WebRTCDataChannel::waitForRoom() {
  if (raw_->BufferedAmount() <= kSendHighWater) return base::Error();
  // Down to the low mark rather than just under the high one, so that a
  // steady sender wakes once per few hundred KiB, not once per message.
  base::Error err = raw_->WaitBufferedAmountAtMost(kSendLowWater, sendCtx_);
  if (err && sendCtx_.IsDone()) return base::NewError("data channel closed while waiting to send");
  return err;
}

base::Signal WebRTCDataChannel::SendRoom() {
  if (raw_->BufferedAmount() <= kSendHighWater || done_.IsRaised()) {
    base::Signal now;
    now.Raise();
    return now;
  }
  // The same low mark as a waiting send; a close raises it too.
  return raw_->WhenBufferedAmountAtMost(kSendLowWater);
}

base::Error WebRTCDataChannel::SendText(const std::string& text) {
  if (base::Error err = waitForRoom()) return err;
  return raw_->SendText(text);
}

base::Error WebRTCDataChannel::SendBinary(const std::string& data) {
  if (base::Error err = waitForRoom()) return err;
  return raw_->SendBinary(data);
}

base::Error WebRTCDataChannel::Close() {
  closeDone();
  raw_->Close();
  return base::Error();
}

}  // namespace webrtc
