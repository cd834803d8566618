// One terminal signaling room becomes one remote terminal: join the room,
// make a peer from the room's ICE servers, answer the app's offer, trickle
// candidates in the background, wait for the app's data channel, attach the
// room's shared shell and serve it over the channel; then tear down in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/client/model.hpp"
#include "internal/signaling/client.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/session_info.hpp"
#include "internal/terminalbridge/datachannel.hpp"
#include "internal/webrtc/agent_peer.hpp"
#include "internal/webrtc/transport/ice_servers.hpp"

namespace webrtc {
class WebRTCPeer;
}

namespace runner {

// Pace of the candidate pump once the handshake is done.
inline constexpr base::Duration kRemoteTerminalCandidatePumpInterval = std::chrono::milliseconds(200);
// Threads that run the rounds of every room's candidate pump (a round asks
// the signaling server, so it stays off the loop), and their name.
inline constexpr size_t kCandidatePumpThreads = 2;
inline constexpr const char* kCandidatePumpThreadName = "candidates";
// Threads that run every room's calls that may block (joining, the
// handshake's requests, making the peer and the session, input the terminal
// does not take at once, the closes), and their name.
inline constexpr size_t kRoomCallThreads = 4;
inline constexpr const char* kRoomCallThreadName = "room-calls";
// The role the agent joins rooms with.
inline constexpr const char* kAgentSignalingRole = "agent";
// tmux names of a room's slot: the session, and the window prefix before the slot.
inline constexpr const char* kRemoteTerminalTmuxSession = "talvek";
inline constexpr const char* kRemoteTerminalTmuxWindowPrefix = "talvek-";

// Rooms open at once unless the configuration gives its own places. Each
// holds a peer (its sockets, its DTLS and SCTP state), a join of the
// signaling room and a candidate pump: without a bound, rooms offered in
// numbers would take descriptors without end.
inline constexpr size_t kDefaultMaxRooms = 32;

// "signaling client is required", "new peer func is required", "new session func is required"
extern const base::Error ErrSignalingClientRequired;
extern const base::Error ErrNewPeerFuncRequired;
extern const base::Error ErrNewSessionFuncRequired;

// "too many rooms": the room was refused, as every place was held.
extern const base::Error ErrTooManyRooms;

// Places for rooms open at once. A room takes one before it joins and holds
// it until its peer is closed and released and its candidate pump, which
// holds the peer too, has ended. Safe from any thread.
class RoomPlaces {
 public:
  explicit RoomPlaces(size_t max) : max_(max) {}
  // A place, given back when the last copy goes; null when all are held.
  std::shared_ptr<void> Take();
  size_t Held() const { return held_->load(); }
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  // Shared with the places handed out, which may outlive this object.
  std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
};

// The process's places (kDefaultMaxRooms), used by rooms whose
// configuration gives none.
std::shared_ptr<RoomPlaces> ProcessRoomPlaces();

// The peer as the room handler needs it; the handshake sees it as an AgentPeer.
class RemoteTerminalPeer : public webrtc::AgentPeer {
 public:
  // The app's data channel once it is open, or the context's error.
  virtual base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>> OpenDataChannel(
      const base::Context& ctx) = 0;
  // The same as a coroutine on the caller's executor. By default
  // OpenDataChannel runs on `calls`; a peer that can wait without a thread
  // does so.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>>>
  AsyncOpenDataChannel(base::Context ctx, base::WorkerPool& calls);
  // May wait (a peer's close waits for its association's shutdown, bounded).
  virtual base::Error Close() = 0;
};

using remote_peer_func =
    std::function<base::Result<std::shared_ptr<RemoteTerminalPeer>>(const client::TerminalSignalingRoom& room)>;
using room_session_func =
    std::function<base::Result<std::shared_ptr<terminal::PTYSession>>(const client::TerminalSignalingRoom& room)>;

struct RemoteTerminalHandlerConfig {
  std::shared_ptr<signaling::Client> Signaling;  // required
  remote_peer_func NewPeer;                      // required
  room_session_func NewSession;                  // this or AttachSession is required
  room_session_func AttachSession;               // preferred when both are given
  // Looks up the room's STUN and TURN host names; null: LoopHostResolver().
  // NewPeer gets the room with each name replaced by an address.
  webrtc::transport::host_resolver ResolveIceHost;
  // Where the room takes its place; null: ProcessRoomPlaces().
  std::shared_ptr<RoomPlaces> Places;
};

// Serves one room until its bridge ends. `ctx` bounds everything up to the
// open data channel (and the candidate pump); serving itself is not bounded.
// Errors: the configuration's, ErrTooManyRooms (logged, nothing joined),
// "join signaling room: %w", "new webrtc peer: %w",
// "run webrtc handshake: %w", "open datachannel: %w", "new terminal session: %w",
// or the bridge's own error unwrapped.
// Runs AsyncHandleRemoteTerminalSignalingRoom on a strand of the loop and
// waits for it.
base::Error HandleRemoteTerminalSignalingRoom(const base::Context& ctx, const RemoteTerminalHandlerConfig& cfg,
                                              const std::string& accessToken,
                                              const client::TerminalSignalingRoom& room);

// The same as a coroutine for a strand of the loop: no thread is the room's.
// Every call that may block runs on RoomCalls(); the waits in between (the
// handshake's pauses, the channel's open, serving) hold no thread.
boost::asio::awaitable<base::Error> AsyncHandleRemoteTerminalSignalingRoom(base::Context ctx,
                                                                          RemoteTerminalHandlerConfig cfg,
                                                                          std::string accessToken,
                                                                          client::TerminalSignalingRoom room);

// The pool every room's blocking calls run on (at most kRoomCallThreads
// threads, started as rooms need them, never destroyed).
base::WorkerPool& RoomCalls();

// AttachSession when given, else NewSession; the result unchanged.
base::Result<std::shared_ptr<terminal::PTYSession>> newRemoteTerminalSession(const RemoteTerminalHandlerConfig& cfg,
                                                                            const client::TerminalSignalingRoom& room);

// The RemoteTerminalPeer over the agent's WebRTC peer.
class WebRTCRemoteTerminalPeer final : public RemoteTerminalPeer, public webrtc::GatheringAnswerer {
 public:
  explicit WebRTCRemoteTerminalPeer(std::shared_ptr<webrtc::WebRTCPeer> peer) : peer_(std::move(peer)) {}

  base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offerPayload) override;
  base::Error ApplyOffer(const std::string& offerPayload) override;
  base::Signal GatheringComplete() override;
  base::Result<std::string> AnswerPayload() override;
  base::Error AddRemoteCandidate(const base::Context& ctx, const std::string& candidatePayload) override;
  base::Result<std::string> NextLocalCandidate(const base::Context& ctx) override;
  base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>> OpenDataChannel(
      const base::Context& ctx) override;
  boost::asio::awaitable<base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>>> AsyncOpenDataChannel(
      base::Context ctx, base::WorkerPool& calls) override;
  // Closes the peer connection.
  base::Error Close() override;

 private:
  std::shared_ptr<webrtc::WebRTCPeer> peer_;
};

// A peer for the room's ICE servers (URL lists copied, order kept); the
// stack's error unchanged.
base::Result<std::shared_ptr<RemoteTerminalPeer>> NewWebRTCRemoteTerminalPeer(
    const client::TerminalSignalingRoom& room);

// The identity a room attaches with: its task and app device, the registry key
// of its slot, and the slot's tmux names.
terminal::SessionInfo remoteTerminalSessionInfo(const client::TerminalSignalingRoom& room);
// "slot:" and the slot for a positive slot; empty otherwise (the task id then decides).
std::string remoteTerminalRegistryKey(const client::TerminalSignalingRoom& room);

}  // namespace runner
