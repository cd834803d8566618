#include "internal/webrtc/webrtc_data_channel.hpp"

#include <tuple>

#include "internal/base/log.hpp"
#include "internal/base/utf8.hpp"

namespace webrtc {

WebRTCDataChannel::WebRTCDataChannel(std::shared_ptr<transport::PeerDataChannel> raw) : raw_(std::move(raw)) {
  std::tie(sendCtx_, cancelSends_) = base::WithCancel(base::Context::Background());
}

std::shared_ptr<WebRTCDataChannel> newWebRTCDataChannel(std::shared_ptr<transport::PeerDataChannel> raw) {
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
  h.on_message = [dc](std::string data, bool isString) { dc->onMessage(std::move(data), isString); };
  // A wait for room in the queue must end when the stack starts closing the
  // channel: the stack's close waits for the delivery that is waiting here.
  std::weak_ptr<WebRTCDataChannel> weak = dc;
  dc->raw_->Closed().Subscribe([weak] {
    if (auto self = weak.lock()) self->closeDone();
  });
  dc->raw_->SetHandlers(std::move(h));
  return dc;
}

void WebRTCDataChannel::onMessage(std::string data, bool isString) {
  if (!base::IsValidUTF8(data)) {
    base::Logf("remote terminal p2p data channel dropped invalid utf8 message len=%zu is_string=%s", data.size(),
               isString ? "true" : "false");
    return;
  }
  // Binary messages that are valid UTF-8 pass as text too.
  // Waits for room; a message still waiting when done is raised is dropped.
  (void)messages_.Send(std::move(data), done_);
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
