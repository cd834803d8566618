// The agent's side of the offer/answer exchange through a signaling room, and
// the candidate pump that keeps trickling candidates both ways afterwards.
// The app offers, the agent answers; both phases use the same room object so
// that its receive cursor carries over, and they never run at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/signaling/client.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/webrtc/agent_peer.hpp"

namespace webrtc {

// How often the handshake asks an empty room again while no answer is sent.
inline constexpr base::Duration kHandshakePollInterval = std::chrono::milliseconds(200);
// The pump's interval when the caller gives none.
inline constexpr base::Duration kDefaultCandidatePumpInterval = std::chrono::milliseconds(200);

// Signaling roles and message types.
inline constexpr const char* kAgentRole = "agent";
inline constexpr const char* kMessageOffer = "offer";
inline constexpr const char* kMessageAnswer = "answer";
inline constexpr const char* kMessageCandidate = "candidate";

// Waits for the app's offer (polling the room every 200 ms), answers it, adds
// the candidates that came before the offer, sends one local candidate, and
// returns at the first empty poll after an answer. The end of `ctx` while
// receiving or waiting is success (the caller's next step reports it).
// Every other error is returned unwrapped.
base::Error RunAgentHandshake(const base::Context& ctx, signaling::Room& room, AgentPeer& peer);

// RunAgentHandshake as a coroutine on the caller's executor (a strand), with
// the same steps, debug lines and results. The room's requests and the peer's
// calls, which may wait on the signaling server, run on `calls`; the pause
// before asking an empty room again is a timer, and the wait for the ICE
// gathering of a peer that offers GatheringAnswerer is a select, so no thread
// waits.
boost::asio::awaitable<base::Error> AsyncRunAgentHandshake(base::Context ctx, std::shared_ptr<signaling::Room> room,
                                                           std::shared_ptr<AgentPeer> peer,
                                                           base::WorkerPool& calls);

// Every `pollInterval` (200 ms when zero or negative): sends one local
// candidate and adds every remote candidate waiting in the room; other
// messages, a further offer included, are ignored. Runs until `ctx` ends
// (success) or an error occurs.
base::Error PumpCandidates(const base::Context& ctx, signaling::Room& room, AgentPeer& peer,
                           base::Duration pollInterval);

// One round of PumpCandidates: sends one local candidate and adds every remote
// candidate waiting in the room. True while the pump should go on, false once
// `ctx` has ended (success); the error otherwise. Its calls may wait on the
// signaling server, so a loop runs it off its own threads.
base::Result<bool> PumpCandidatesRound(const base::Context& ctx, signaling::Room& room, AgentPeer& peer);

// Sends at most one local candidate; none queued is success.
base::Error sendAvailableLocalCandidate(const base::Context& ctx, signaling::Room& room, AgentPeer& peer);

// True for the end of a context, also when a transport error wraps it.
bool isContextEnd(const base::Error& err);

}  // namespace webrtc
