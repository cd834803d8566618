#include "internal/runner/remote_terminal.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/channel_async.hpp"
#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/select.hpp"
#include "internal/base/timer.hpp"
#include "internal/runner/handshake.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/webrtc/peer.hpp"
#include "internal/webrtc/transport/ice_servers.hpp"

namespace runner {

const base::Error ErrSignalingClientRequired = base::NewError("signaling client is required");
const base::Error ErrNewPeerFuncRequired = base::NewError("new peer func is required");
const base::Error ErrNewSessionFuncRequired = base::NewError("new session func is required");
const base::Error ErrTooManyRooms = base::NewError("too many rooms");

std::shared_ptr<void> RoomPlaces::Take() {
  // Compared and taken in one step: rooms offered at once never overshoot.
  size_t now = held_->load();
  do {
    if (now >= max_) return nullptr;
  } while (!held_->compare_exchange_weak(now, now + 1));
  std::shared_ptr<std::atomic<size_t>> held = held_;
  return std::shared_ptr<void>(static_cast<void*>(held.get()), [held](void*) { held->fetch_sub(1); });
}

std::shared_ptr<RoomPlaces> ProcessRoomPlaces() {
  static const auto places = std::make_shared<RoomPlaces>(kDefaultMaxRooms);
  return places;
}

namespace {

std::vector<webrtc::ICEServer> toWebRTCICEServers(const std::vector<client::ICEServer>& servers) {
  std::vector<webrtc::ICEServer> out;
  out.reserve(servers.size());
  for (const client::ICEServer& s : servers) out.push_back(webrtc::ICEServer{s.URLs, s.Username, s.Credential});
  return out;
}

// Calls that may wait for a room-call thread: one per room at a time, so
// this only has to exceed the rooms open at once.
constexpr size_t kRoomCallQueue = 1024;

// Jobs that may wait for a pump thread: one round per room at most, so this
// only has to exceed the rooms open at once.
constexpr size_t kCandidatePumpQueue = 1024;

// The threads that run the pumps' rounds, shared by every room. Never
// destroyed: a pump may still be finishing its last round at exit.
base::WorkerPool& candidatePumpPool() {
  static base::WorkerPool* pool =
      new base::WorkerPool(kCandidatePumpThreadName, kCandidatePumpThreads, kCandidatePumpQueue);
  return *pool;
}

// The candidate pump as a coroutine on the loop: its rounds run on the pump
// threads, and between them it waits for the next tick or the end of `ctx`
// with no thread parked. The ticks keep a fixed grid; after a slow round the
// next one follows at once, and only one missed tick is made up. Its result
// always fits in `result`, so it never waits for the handler. It holds the
// room's place: the peer it holds counts until it has ended.
boost::asio::awaitable<void> pumpCandidatesOnLoop(std::shared_ptr<void> place, base::Context ctx,
                                                  std::shared_ptr<signaling::Room> room,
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
    failure = co_await base::AsyncCall(candidatePumpPool(), round, boost::asio::use_awaitable);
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

namespace {

// What a room has taken so far, for the teardown after serving or after the
// step that failed.
struct RoomHold {
  std::shared_ptr<void> place;  // handed to the pump too
  std::shared_ptr<signaling::Room> room;
  std::shared_ptr<RemoteTerminalPeer> peer;
  std::shared_ptr<terminalbridge::TerminalDataChannel> channel;
  std::shared_ptr<terminal::PTYSession> session;
  base::CancelFunc stopPump;
  base::Channel<base::Error> pumpResult{1};  // the pump's result always fits, so it never waits for us
};

// The steps up to the end of serving; what they take goes into `hold`. The
// caller's frame owns every argument while this runs.
boost::asio::awaitable<base::Error> runRoom(const base::Context& ctx, const RemoteTerminalHandlerConfig& cfg,
                                            const std::string& accessToken, const client::TerminalSignalingRoom& room,
                                            RoomHold& hold) {
  base::WorkerPool& calls = RoomCalls();

  std::optional<base::Result<std::shared_ptr<signaling::Room>>> joined;
  const std::function<base::Error()> join = [&] {
    joined.emplace(cfg.Signaling->JoinRoom(ctx, accessToken, room.RoomID, kAgentSignalingRole));
    return base::Error();
  };
  co_await base::AsyncCall(calls, join, boost::asio::use_awaitable);
  if (!joined->ok()) co_return base::Wrap("join signaling room", joined->error());
  hold.room = joined->value();

  // The servers' host names are looked up here, on the loop, so that making
  // the peer on a room-call thread never waits for a name server.
  // Named locals only across the co_await: GCC 12 mishandles temporaries there.
  client::TerminalSignalingRoom withAddresses = room;
  std::vector<webrtc::transport::IceServerConfig> servers;
  for (const client::ICEServer& s : room.ICEServers) servers.push_back({s.URLs, s.Username, s.Credential});
  const webrtc::transport::host_resolver resolveHost =
      cfg.ResolveIceHost ? cfg.ResolveIceHost : webrtc::transport::LoopHostResolver();
  const base::Duration resolveTimeout = webrtc::transport::kIceServerResolveTimeout;
  servers = co_await webrtc::transport::AsyncResolveIceServers(servers, resolveHost, resolveTimeout);
  withAddresses.ICEServers.clear();
  for (auto& s : servers) {
    withAddresses.ICEServers.push_back(
        client::ICEServer{std::move(s.urls), std::move(s.username), std::move(s.credential)});
  }

  std::optional<base::Result<std::shared_ptr<RemoteTerminalPeer>>> made;
  const std::function<base::Error()> makePeer = [&] {
    made.emplace(cfg.NewPeer(withAddresses));
    return base::Error();
  };
  co_await base::AsyncCall(calls, makePeer, boost::asio::use_awaitable);
  if (!made->ok()) co_return base::Wrap("new webrtc peer", made->error());
  hold.peer = made->value();

  base::Error err = co_await webrtc::AsyncRunAgentHandshake(ctx, hold.room, hold.peer, calls);
  if (err) co_return base::Wrap("run webrtc handshake", err);

  // The pump trickles candidates while the room waits for the channel. It
  // holds the room and the peer itself, so it may finish after the room.
  auto [candidateCtx, stopCandidates] = base::WithCancel(ctx);
  hold.stopPump = stopCandidates;
  try {
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(),
                          pumpCandidatesOnLoop(hold.place, candidateCtx, hold.room, hold.peer,
                                               kRemoteTerminalCandidatePumpInterval, hold.pumpResult),
                          boost::asio::detached);
  } catch (const std::exception& ex) {
    co_return base::NewError(std::string("start candidate pump: ") + ex.what());
  }

  base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>> opened =
      co_await hold.peer->AsyncOpenDataChannel(ctx, calls);
  if (!opened.ok()) co_return base::Wrap("open datachannel", opened.error());
  hold.channel = opened.value();

  std::optional<base::Result<std::shared_ptr<terminal::PTYSession>>> session;
  const std::function<base::Error()> makeSession = [&] {
    session.emplace(newRemoteTerminalSession(cfg, room));
    return base::Error();
  };
  co_await base::AsyncCall(calls, makeSession, boost::asio::use_awaitable);
  if (!session->ok()) co_return base::Wrap("new terminal session", session->error());
  hold.session = session->value();

  terminalbridge::DataChannelBridgeConfig bridgeCfg;
  bridgeCfg.OutputRateLimitBytesPerSecond = room.OutputRateLimitBytesPerSecond;
  std::unique_ptr<terminalbridge::DataChannelBridge> bridge =
      terminalbridge::NewDataChannelBridgeWithConfig(hold.session, std::move(bridgeCfg));
  co_return co_await bridge->AsyncServe(*hold.channel, calls);
}

}  // namespace

base::WorkerPool& RoomCalls() {
  static base::WorkerPool* pool = new base::WorkerPool(kRoomCallThreadName, kRoomCallThreads, kRoomCallQueue);
  return *pool;
}

boost::asio::awaitable<base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>>>
RemoteTerminalPeer::AsyncOpenDataChannel(base::Context ctx, base::WorkerPool& calls) {
  std::optional<base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>>> opened;
  const std::function<base::Error()> open = [&] {
    opened.emplace(OpenDataChannel(ctx));
    return base::Error();
  };
  co_await base::AsyncCall(calls, open, boost::asio::use_awaitable);
  co_return std::move(*opened);
}

boost::asio::awaitable<base::Error> AsyncHandleRemoteTerminalSignalingRoom(base::Context ctx,
                                                                          RemoteTerminalHandlerConfig cfg,
                                                                          std::string accessToken,
                                                                          client::TerminalSignalingRoom room) {
  if (!cfg.Signaling) co_return ErrSignalingClientRequired;
  if (!cfg.NewPeer) co_return ErrNewPeerFuncRequired;
  if (!cfg.NewSession && !cfg.AttachSession) co_return ErrNewSessionFuncRequired;

  // Refused before anything is joined or made, so a flood of rooms costs
  // nothing beyond the rooms already served.
  const std::shared_ptr<RoomPlaces> places = cfg.Places ? cfg.Places : ProcessRoomPlaces();
  RoomHold hold;
  hold.place = places->Take();
  if (!hold.place) {
    base::Logf("remote terminal p2p room refused reason=too many rooms room_id=%s open=%zu", room.RoomID.c_str(),
               places->Max());
    co_return ErrTooManyRooms;
  }
  base::Error err = co_await runRoom(ctx, cfg, accessToken, room, hold);

  // Teardown in order: the pump (waited for only once the channel was open),
  // the channel, the peer, the room. Each close may wait, so it runs on the
  // pool, and so does the drop of the last references, whose destructors may
  // close too.
  base::WorkerPool& calls = RoomCalls();
  if (hold.stopPump) hold.stopPump();
  if (hold.channel) {
    base::Error pumped;
    if (co_await base::AsyncReceive(hold.pumpResult, pumped) == base::RecvStatus::kOk && pumped) {
      base::Logf("remote terminal p2p candidate pump stopped err=%s", pumped.Message().c_str());
    }
  }
  const std::function<base::Error()> teardown = [&hold] {
    if (hold.channel) hold.channel->Close();
    if (hold.peer) hold.peer->Close();
    if (hold.room) hold.room->Close();
    hold.session.reset();
    hold.channel.reset();
    hold.peer.reset();
    hold.room.reset();
    // Last: the place counts until the peer has let its descriptors go.
    hold.place.reset();
    return base::Error();
  };
  co_await base::AsyncCall(calls, teardown, boost::asio::use_awaitable);
  co_return err;
}

namespace {

// The room's result into `result`, which has room for it.
boost::asio::awaitable<void> reportRoom(base::Context ctx, RemoteTerminalHandlerConfig cfg, std::string accessToken,
                                        client::TerminalSignalingRoom room, base::Channel<base::Error> result) {
  base::Error err = co_await AsyncHandleRemoteTerminalSignalingRoom(std::move(ctx), std::move(cfg),
                                                                    std::move(accessToken), std::move(room));
  result.TrySend(std::move(err));
}

}  // namespace

base::Error HandleRemoteTerminalSignalingRoom(const base::Context& ctx, const RemoteTerminalHandlerConfig& cfg,
                                              const std::string& accessToken,
                                              const client::TerminalSignalingRoom& room) {
  base::Channel<base::Error> result(1);
  try {
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), reportRoom(ctx, cfg, accessToken, room, result),
                          boost::asio::detached);
  } catch (const std::exception& ex) {
    return base::NewError(std::string("start room: ") + ex.what());
  }
  std::optional<base::Error> err = result.Receive();
  return err ? *err : base::Error();
}

base::Result<std::string> WebRTCRemoteTerminalPeer::AcceptOffer(const base::Context& ctx,
                                                                const std::string& offerPayload) {
  return peer_->AcceptOffer(ctx, offerPayload);
}

base::Error WebRTCRemoteTerminalPeer::ApplyOffer(const std::string& offerPayload) {
  return peer_->ApplyOffer(offerPayload);
}

base::Signal WebRTCRemoteTerminalPeer::GatheringComplete() { return peer_->GatheringComplete(); }

base::Result<std::string> WebRTCRemoteTerminalPeer::AnswerPayload() { return peer_->AnswerPayload(); }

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
  // The wrapper is the bridge's channel itself, done signal included.
  return std::shared_ptr<terminalbridge::TerminalDataChannel>(std::move(dc.value()));
}

boost::asio::awaitable<base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>>>
WebRTCRemoteTerminalPeer::AsyncOpenDataChannel(base::Context ctx, base::WorkerPool&) {
  base::Result<std::shared_ptr<webrtc::WebRTCDataChannel>> dc = co_await peer_->AsyncOpenDataChannel(ctx);
  if (!dc.ok()) co_return dc.error();
  co_return std::shared_ptr<terminalbridge::TerminalDataChannel>(std::move(dc.value()));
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
