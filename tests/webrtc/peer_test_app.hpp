// The app's side for tests and benchmarks of the agent's peer: a full peer
// connection of our own stack that offers with a data channel, as the
// companion app does, and a driver that runs the exchange in one process the
// way the signaling handshake would (early candidates held until the answer).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/peer.hpp"
#include "internal/webrtc/sdp/payload.hpp"
#include "internal/webrtc/transport/peer_connection.hpp"

namespace webrtc::testing {

inline bool LoopbackOnly(std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; }

struct AppMessage {
  std::string data;
  bool isString = false;
};

class App {
 public:
  explicit App(transport::AddressFilter filter = LoopbackOnly, std::string label = "terminal") {
    transport::PeerConnectionConfig cfg;
    cfg.addressFilter = std::move(filter);
    auto made = transport::PeerConnection::Create(cfg);
    pc = made.value();
    pc->OnIceCandidate([this](const std::optional<sdp::IceCandidateInit>& c) {
      if (!c) return;
      auto payload = sdp::MarshalIceCandidate(*c);
      if (payload.ok()) candidates.TrySend(payload.value());
    });
    pc->OnConnectionStateChange([this](transport::PeerConnectionState s) {
      if (s == transport::PeerConnectionState::kConnected) connected.Raise();
      if (s == transport::PeerConnectionState::kFailed) failed.Raise();
    });
    channel = OpenChannel(label);
  }
  ~App() {
    pc->OnIceCandidate(nullptr);
    (void)pc->Close();
  }

  std::shared_ptr<transport::DataChannel> OpenChannel(const std::string& label) {
    auto ch = pc->CreateDataChannel(label).value();
    transport::DataChannelHandlers h;
    h.on_open = [this] { opened.Raise(); };
    h.on_close = [this] { closed.Raise(); };
    h.on_message = [this](std::string d, bool s) { messages.TrySend(AppMessage{std::move(d), s}); };
    ch->SetHandlers(h);
    return ch;
  }

  std::string OfferPayload() {
    auto offer = pc->CreateOffer().value();
    (void)pc->SetLocalDescription(offer);
    return sdp::marshalSessionDescription(offer).value();
  }
  base::Error TakeAnswer(const std::string& payload) {
    auto answer = sdp::unmarshalSessionDescription(payload, sdp::SdpType::kAnswer);
    if (!answer.ok()) return answer.error();
    return pc->SetRemoteDescription(answer.value());
  }
  AppMessage Next(std::chrono::nanoseconds within = std::chrono::seconds(10)) {
    AppMessage m{"<nothing>", false};
    messages.Receive(m, base::Timer::After(within).Fired());
    return m;
  }

  std::shared_ptr<transport::PeerConnection> pc;
  std::shared_ptr<transport::DataChannel> channel;
  base::Channel<std::string> candidates{256};  // the app's candidate payloads, for the agent
  base::Channel<AppMessage> messages{4096};
  base::Signal connected, failed, opened, closed;
};

// The signaling exchange in miniature: offer, complete answer, the app's
// candidates (added after the answer), and the agent's trickled ones.
inline base::Error Negotiate(App& app, WebRTCPeer& agent, const base::Context& ctx) {
  auto answer = agent.AcceptOffer(ctx, app.OfferPayload());
  if (!answer.ok()) return answer.error();
  if (auto err = app.TakeAnswer(answer.value())) return err;
  while (auto c = app.candidates.TryReceive()) {
    if (auto err = agent.AddRemoteCandidate(ctx, *c)) return err;
  }
  for (;;) {
    auto c = agent.NextLocalCandidate(ctx);
    if (!c.ok()) break;
    auto init = sdp::UnmarshalIceCandidate(c.value());
    if (!init.ok()) return init.error();
    if (auto err = app.pc->AddIceCandidate(init.value())) return err;
  }
  return base::Error();
}

// Keeps forwarding the app's later candidates to the agent (the pump's job).
class CandidatePump {
 public:
  CandidatePump(App& app, std::shared_ptr<WebRTCPeer> agent) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([&app, agent, ctx = ctx] {
      std::string c;
      while (app.candidates.Receive(c, ctx) == base::RecvStatus::kOk) (void)agent->AddRemoteCandidate(ctx, c);
    });
  }
  ~CandidatePump() {
    cancel_();
    thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace webrtc::testing
