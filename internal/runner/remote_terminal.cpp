#include "internal/runner/remote_terminal.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/log.hpp"
#include "internal/webrtc/handshake.hpp"
#include "internal/webrtc/peer.hpp"

namespace runner {

const base::Error ErrSignalingClientRequired = base::NewError("signaling client is required");
const base::Error ErrNewPeerFuncRequired = base::NewError("new peer func is required");
const base::Error ErrNewSessionFuncRequired = base::NewError("new session func is required");

namespace {

// Runs `fn` when the scope ends, on every way out.
template <class F>
class Deferred {
 public:
  explicit Deferred(F fn) : fn_(std::move(fn)) {}
  ~Deferred() { fn_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F fn_;
};

// The agent's data channel seen as the bridge's channel, done signal included.
class webrtcTerminalDataChannel final : public terminalbridge::TerminalDataChannel,
                                        public terminalbridge::DataChannelDoneNotifier {
 public:
  explicit webrtcTerminalDataChannel(std::shared_ptr<webrtc::WebRTCDataChannel> dc) : dc_(std::move(dc)) {}
  base::Error Close() override { return dc_->Close(); }
  base::Channel<std::string> Messages() override { return dc_->Messages(); }
  base::Error SendText(const std::string& text) override { return dc_->SendText(text); }
  base::Signal Done() override { return dc_->Done(); }

 private:
  std::shared_ptr<webrtc::WebRTCDataChannel> dc_;
};

std::vector<webrtc::ICEServer> toWebRTCICEServers(const std::vector<client::ICEServer>& servers) {
  std::vector<webrtc::ICEServer> out;
  out.reserve(servers.size());
  for (const client::ICEServer& s : servers) out.push_back(webrtc::ICEServer{s.URLs, s.Username, s.Credential});
  return out;
}

}  // namespace

base::Result<std::shared_ptr<terminal::PTYSession>> newRemoteTerminalSession(const RemoteTerminalHandlerConfig& cfg,
                                                                            const client::TerminalSignalingRoom& room) {
  if (cfg.AttachSession) return cfg.AttachSession(room);
  return cfg.NewSession(room);
}

base::Error HandleRemoteTerminalSignalingRoom(const base::Context& ctx, const RemoteTerminalHandlerConfig& cfg,
                                              const std::string& accessToken,
                                              const client::TerminalSignalingRoom& room) {
  if (!cfg.Signaling) return ErrSignalingClientRequired;
  if (!cfg.NewPeer) return ErrNewPeerFuncRequired;
  if (!cfg.NewSession && !cfg.AttachSession) return ErrNewSessionFuncRequired;

  base::Result<std::shared_ptr<signaling::Room>> joined =
      cfg.Signaling->JoinRoom(ctx, accessToken, room.RoomID, kAgentSignalingRole);
  if (!joined.ok()) return base::Wrap("join signaling room", joined.error());
  std::shared_ptr<signaling::Room> signalingRoom = *joined;
  Deferred closeRoom([&] { signalingRoom->Close(); });

  base::Result<std::shared_ptr<RemoteTerminalPeer>> made = cfg.NewPeer(room);
  if (!made.ok()) return base::Wrap("new webrtc peer", made.error());
  std::shared_ptr<RemoteTerminalPeer> peer = *made;
  Deferred closePeer([&] { peer->Close(); });

  if (base::Error err = webrtc::RunAgentHandshake(ctx, *signalingRoom, *peer)) {
    return base::Wrap("run webrtc handshake", err);
  }

  // The pump trickles candidates while this task waits for the channel. It
  // holds the room and the peer itself, so it may finish after this call has
  // returned; its result always fits in the queue, so it never waits for us.
  auto [candidateCtx, stopCandidates] = base::WithCancel(ctx);
  Deferred stopPump([stop = stopCandidates] { stop(); });
  base::Channel<base::Error> pumpResult(1);
  try {
    std::thread([candidateCtx = candidateCtx, signalingRoom, peer, pumpResult]() mutable {
      base::Error err =
          webrtc::PumpCandidates(candidateCtx, *signalingRoom, *peer, kRemoteTerminalCandidatePumpInterval);
      pumpResult.TrySend(std::move(err));
    }).detach();
  } catch (const std::exception& ex) {
    return base::NewError(std::string("start candidate pump: ") + ex.what());
  }

  base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>> opened = peer->OpenDataChannel(ctx);
  if (!opened.ok()) return base::Wrap("open datachannel", opened.error());
  std::shared_ptr<terminalbridge::TerminalDataChannel> channel = *opened;
  Deferred finishPump([&, stop = stopCandidates] {
    stop();
    std::optional<base::Error> result = pumpResult.Receive();
    if (result && *result) {
      base::Logf("remote terminal p2p candidate pump stopped err=%s", result->Message().c_str());
    }
    channel->Close();
  });

  base::Result<std::shared_ptr<terminal::PTYSession>> session = newRemoteTerminalSession(cfg, room);
  if (!session.ok()) return base::Wrap("new terminal session", session.error());

  terminalbridge::DataChannelBridgeConfig bridgeCfg;
  bridgeCfg.OutputRateLimitBytesPerSecond = room.OutputRateLimitBytesPerSecond;
  bridgeCfg.Sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  return terminalbridge::NewDataChannelBridgeWithConfig(*session, std::move(bridgeCfg))->Serve(*channel);
}

base::Result<std::string> WebRTCRemoteTerminalPeer::AcceptOffer(const base::Context& ctx,
                                                                const std::string& offerPayload) {
  return peer_->AcceptOffer(ctx, offerPayload);
}

base::Error WebRTCRemoteTerminalPeer::AddRemoteCandidate(const base::Context& ctx,
                                                         const std::string& candidatePayload) {
  return peer_->AddRemoteCandidate(ctx, candidatePayload);
}

base::Result<std::string> WebRTCRemoteTerminalPeer::NextLocalCandidate(const base::Context& ctx) {
  return peer_->NextLocalCandidate(ctx);
}

base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>> WebRTCRemoteTerminalPeer::OpenDataChannel(
    const base::Context& ctx) {
  base::Result<std::shared_ptr<webrtc::WebRTCDataChannel>> dc = peer_->OpenDataChannel(ctx);
  if (!dc.ok()) return dc.error();
  return std::shared_ptr<terminalbridge::TerminalDataChannel>(
      std::make_shared<webrtcTerminalDataChannel>(std::move(dc.value())));
}

base::Error WebRTCRemoteTerminalPeer::Close() { return peer_->Close(); }

base::Result<std::shared_ptr<RemoteTerminalPeer>> NewWebRTCRemoteTerminalPeer(
    const client::TerminalSignalingRoom& room) {
  base::Result<std::shared_ptr<webrtc::WebRTCPeer>> peer =
      webrtc::NewWebRTCAgentPeerWithICEServers(toWebRTCICEServers(room.ICEServers));
  if (!peer.ok()) return peer.error();
  return std::shared_ptr<RemoteTerminalPeer>(std::make_shared<WebRTCRemoteTerminalPeer>(std::move(peer.value())));
}

std::string remoteTerminalRegistryKey(const client::TerminalSignalingRoom& room) {
  if (room.Slot > 0) return "slot:" + std::to_string(room.Slot);
  return "";
}

terminal::SessionInfo remoteTerminalSessionInfo(const client::TerminalSignalingRoom& room) {
  terminal::SessionInfo info;
  info.TaskID = room.TaskID;
  info.RegistryKey = remoteTerminalRegistryKey(room);
  info.AppDeviceID = room.AppDeviceID;
  if (room.Slot > 0) {
    info.TmuxSession = kRemoteTerminalTmuxSession;
    info.TmuxWindow = kRemoteTerminalTmuxWindowPrefix + std::to_string(room.Slot);
  }
  return info;
}

}  // namespace runner
