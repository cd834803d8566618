#include "internal/webrtc/peer.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "internal/base/duration.hpp"
#include "internal/base/log.hpp"
#include "internal/base/select.hpp"

namespace webrtc {

const base::Error ErrNoCandidate = base::NewError("no local ICE candidate available");

void debugLogf(const char* fmt, ...) {
  if (!base::DebugLogsEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  base::LogLine(out);
}

transport::PeerConnectionConfig PeerConfigurationForICEServers(const std::vector<ICEServer>& servers) {
  transport::PeerConnectionConfig cfg;
  for (const auto& s : servers) {
    if (s.URLs.empty()) continue;
    cfg.iceServers.push_back(transport::IceServerConfig{s.URLs, s.Username, s.Credential});
  }
  return cfg;
}

base::Result<std::shared_ptr<WebRTCPeer>> newWebRTCPeerWithAddressFilter(bool createDataChannel,
                                                                        const std::vector<ICEServer>& servers,
                                                                        transport::AddressFilter filter) {
  // UDP over IPv4 only is what the ICE transport gathers; the filter narrows the addresses.
  transport::PeerConnectionConfig cfg = PeerConfigurationForICEServers(servers);
  cfg.addressFilter = std::move(filter);
  auto pc = transport::PeerConnection::Create(std::move(cfg));
  if (!pc.ok()) return pc.error();

  std::shared_ptr<WebRTCPeer> peer(new WebRTCPeer());
  peer->pc_ = pc.value();
  std::weak_ptr<WebRTCPeer> weak = peer;

  peer->pc_->OnIceCandidate([weak](const std::optional<sdp::IceCandidateInit>& c) {
    if (!c) return;  // the end of gathering
    auto self = weak.lock();
    if (!self) return;
    sdp::IceCandidateInit init{c->candidate, c->sdpMid, c->sdpMLineIndex, std::nullopt};
    auto payload = sdp::MarshalIceCandidate(init);
    debugLogf("remote terminal p2p local candidate=%s", c->candidate.c_str());
    if (!payload.ok()) return;
    (void)self->candidates_.TrySend(std::move(payload.value()));  // full: dropped
  });
  peer->pc_->OnIceConnectionStateChange([](transport::IceConnectionState s) {
    debugLogf("remote terminal p2p ice state=%s", transport::IceConnectionStateName(s));
  });
  std::weak_ptr<transport::PeerConnection> weakPc = peer->pc_;
  peer->pc_->OnConnectionStateChange([weak, weakPc](transport::PeerConnectionState s) {
    debugLogf("remote terminal p2p peer state=%s", transport::PeerConnectionStateName(s));
    if (s == transport::PeerConnectionState::kConnected) {
      if (auto pc = weakPc.lock()) logSelectedCandidatePair(*pc);
    } else if (s == transport::PeerConnectionState::kDisconnected || s == transport::PeerConnectionState::kFailed ||
               s == transport::PeerConnectionState::kClosed) {
      if (auto self = weak.lock()) self->closeDataChannelDone();
    }
  });
  peer->pc_->OnDataChannel([weak](std::shared_ptr<transport::DataChannel> ch) {
    debugLogf("remote terminal p2p data channel received label=%s", ch->Label().c_str());
    auto self = weak.lock();
    if (!self) {
      ch->Close();
      return;
    }
    if (!self->hasDataChannel() && self->setDataChannel(newWebRTCDataChannel(ch))) return;
    self->refuseDataChannel(*ch);
  });

  if (createDataChannel) {
    auto ch = peer->pc_->CreateDataChannel("terminal");
    if (!ch.ok()) {
      (void)peer->pc_->Close();
      return ch.error();
    }
    (void)peer->setDataChannel(newWebRTCDataChannel(ch.value()));
  }
  return peer;
}

base::Result<std::shared_ptr<WebRTCPeer>> newWebRTCPeer(bool createDataChannel, const std::vector<ICEServer>& servers) {
  return newWebRTCPeerWithAddressFilter(createDataChannel, servers, transport::DefaultAddressFilter());
}

base::Result<std::shared_ptr<WebRTCPeer>> NewWebRTCAgentPeerWithICEServers(const std::vector<ICEServer>& servers) {
  return newWebRTCPeer(false, servers);
}

WebRTCPeer::~WebRTCPeer() {
  // The connection's handlers only hold this peer weakly; closing here makes
  // sure the stack's threads and sockets go with the last reference.
  if (pc_) (void)pc_->Close();
}

base::Result<std::string> WebRTCPeer::AcceptOffer(const base::Context& ctx, const std::string& offerPayload) {
  if (base::Error err = ApplyOffer(offerPayload)) return err;
  waitForGathering(ctx, *pc_);
  return AnswerPayload();
}

base::Error WebRTCPeer::ApplyOffer(const std::string& offerPayload) {
  auto offer = sdp::unmarshalSessionDescription(offerPayload, sdp::SdpType::kOffer);
  if (!offer.ok()) return offer.error();
  if (auto err = pc_->SetRemoteDescription(offer.value())) return err;
  auto answer = pc_->CreateAnswer();
  if (!answer.ok()) return answer.error();
  return pc_->SetLocalDescription(answer.value());
}

base::Signal WebRTCPeer::GatheringComplete() { return pc_->GatheringComplete(); }

base::Result<std::string> WebRTCPeer::AnswerPayload() {
  // The local description lists the candidates gathered until now.
  auto local = pc_->LocalDescription();
  if (!local) return base::NewError("no local description");
  return sdp::marshalSessionDescription(*local);
}

base::Error WebRTCPeer::AddRemoteCandidate(const base::Context&, const std::string& candidatePayload) {
  auto init = sdp::UnmarshalIceCandidate(candidatePayload);
  if (!init.ok()) return init.error();
  return pc_->AddIceCandidate(init.value());
}

base::Result<std::string> WebRTCPeer::NextLocalCandidate(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto c = candidates_.TryReceive()) return std::move(*c);
  return ErrNoCandidate;
}

base::Result<std::shared_ptr<WebRTCDataChannel>> WebRTCPeer::OpenDataChannel(const base::Context& ctx) {
  std::shared_ptr<WebRTCDataChannel> dc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dc = dataChannel_;
  }
  if (!dc) {
    if (dataChannelReady_.Receive(dc, ctx) != base::RecvStatus::kOk) return ctx.Err();
  }
  if (auto err = dc->WaitOpen(ctx)) return err;
  return dc;
}

boost::asio::awaitable<base::Result<std::shared_ptr<WebRTCDataChannel>>> WebRTCPeer::AsyncOpenDataChannel(
    base::Context ctx) {
  const base::Signal ended = ctx.Done();
  std::shared_ptr<WebRTCDataChannel> dc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dc = dataChannel_;
  }
  std::optional<std::shared_ptr<WebRTCDataChannel>> ready;
  std::vector<base::SelectCase> wakes;
  while (!dc) {
    ready = dataChannelReady_.TryReceive();
    if (ready) {
      dc = *ready;
      break;
    }
    if (ended.IsRaised()) co_return ctx.Err();
    wakes.clear();
    wakes.push_back(base::Readable(dataChannelReady_));
    wakes.push_back(base::Raised(ended));
    co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
  }
  if (dc->IsOpen()) co_return dc;
  wakes.clear();
  wakes.push_back(base::Raised(dc->Opened()));
  wakes.push_back(base::Raised(ended));
  const int first = co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
  if (first != 0) co_return ctx.Err();
  co_return dc;
}

base::Error WebRTCPeer::Close() { return pc_->Close(); }

bool WebRTCPeer::setDataChannel(std::shared_ptr<WebRTCDataChannel> dc) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dataChannel_) {
      dataChannel_ = dc;
      (void)dataChannelReady_.TrySend(dc);  // empty until now, so it fits
      return true;
    }
  }
  (void)dc->Close();
  return false;
}

bool WebRTCPeer::hasDataChannel() {
  std::lock_guard<std::mutex> lock(mu_);
  return dataChannel_ != nullptr;
}

void WebRTCPeer::refuseDataChannel(transport::DataChannel& ch) {
  const std::string& label = ch.Label();
  // The label is the app's to choose, up to 64 KiB: the line shows its start.
  size_t cut = std::min(label.size(), kRefusedLabelLogBytes);
  while (cut > 0 && cut < label.size() && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  const int refused = ++refusedChannels_;
  if (refused <= kRefusalsLogged) {
    base::Logf("remote terminal p2p data channel refused reason=extra_channel label=%s label_bytes=%zu stream=%d",
               base::Quote(std::string_view(label).substr(0, cut)).c_str(), label.size(), ch.StreamId());
  } else {
    debugLogf("remote terminal p2p data channel refused reason=extra_channel label=%s label_bytes=%zu stream=%d",
              base::Quote(std::string_view(label).substr(0, cut)).c_str(), label.size(), ch.StreamId());
  }
  // Closing resets the stream; the channel is released once the app resets
  // its side too, and what the app still sends on it is dropped meanwhile.
  ch.Close();
}

void WebRTCPeer::closeDataChannelDone() {
  std::shared_ptr<WebRTCDataChannel> dc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dc = dataChannel_;
  }
  if (dc) dc->closeDone();
}

void waitForGathering(const base::Context& ctx, transport::PeerConnection& pc) {
  base::WaitAny({pc.GatheringComplete(), ctx.Done()});
}

void logSelectedCandidatePair(transport::PeerConnection& pc) {
  auto pair = pc.SelectedCandidatePair();
  if (!pair) return;
  debugLogf("remote terminal p2p selected candidate pair=%s",
            base::Sprintf("(local) %s <-> (remote) %s", pair->local.c_str(), pair->remote.c_str()).c_str());
}

}  // namespace webrtc
