#include "internal/runner/remote_terminal.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/select.hpp"
#include "internal/base/timer.hpp"
#include "internal/terminal/blocking_pool.hpp"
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

// Jobs that may wait for a pump thread: one round per room at most, so this
// only has to exceed the rooms open at once.
constexpr size_t kCandidatePumpQueue = 1024;

// The threads that run the pumps' rounds, shared by every room. Never
// destroyed: a pump may still be finishing its last round at exit.
terminal::BlockingPool& candidatePumpPool() {
  static terminal::BlockingPool* pool =
      new terminal::BlockingPool(kCandidatePumpThreadName, kCandidatePumpThreads, kCandidatePumpQueue);
  return *pool;
}

// The candidate pump as a coroutine on the loop: its rounds run on the pump
// threads, and between them it waits for the next tick or the end of `ctx`
// with no thread parked. The ticks keep a fixed grid; after a slow round the
// next one follows at once, and only one missed tick is made up. Its result
// always fits in `result`, so it never waits for the handler.
boost::asio::awaitable<void> pumpCandidatesOnLoop(base::Context ctx, std::shared_ptr<signaling::Room> room,
                                                  std::shared_ptr<RemoteTerminalPeer> peer, base::Duration interval,
                                                  base::Channel<base::Error> result) {
  const base::Signal ended = ctx.Done();
  base::TimePoint next = base::Clock::now() + interval;
  // Everything that lives across a co_await is made here, outside the loop:
  // GCC 12 mishandles temporaries and loop locals kept across a suspension.
  auto more = std::make_shared<bool>(false);
  const std::function<base::Error()> round = [ctx, room, peer, more]() -> base::Error {
    base::Result<bool> r = webrtc::PumpCandidatesRound(ctx, *room, *peer);
    if (!r.ok()) return r.error();
    *more = *r;
    return base::Error();
  };
  base::Error failure;
  base::Timer tick;
  std::vector<base::SelectCase> wakes;
  int first = -1;
  while (true) {
    *more = false;
    failure = co_await terminal::AsyncCall(candidatePumpPool(), round, boost::asio::use_awaitable);
    if (failure || !*more) break;
    if (base::Clock::now() < next) {
      tick = base::Timer::After(next - base::Clock::now());
      wakes.clear();
      wakes.push_back(base::Raised(ended));
      wakes.push_back(base::Raised(tick.Fired()));
      first = co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
      tick.Stop();
      if (first == 0) break;
    } else if (ended.IsRaised()) {
      break;
    }
    if (next <= base::Clock::now()) next += interval * ((base::Clock::now() - next) / interval + 1);
  }
  result.TrySend(std::move(failure));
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
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(),
                          pumpCandidatesOnLoop(candidateCtx, signalingRoom, peer,
                                               kRemoteTerminalCandidatePumpInterval, pumpResult),
                          boost::asio::detached);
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
