#include "internal/webrtc/handshake.hpp"

#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/ticker.hpp"

namespace webrtc {

namespace {


base::Error sendMessage(const base::Context& ctx, signaling::Room& room, const char* type,
                        const std::string& payload) {
  signaling::Message msg;
  msg.From = kAgentRole;
  msg.Type = type;
  msg.Payload = payload;
  return room.Send(ctx, msg);
}

}  // namespace

bool isContextEnd(const base::Error& err) {
  return err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded);
}

base::Error sendAvailableLocalCandidate(const base::Context& ctx, signaling::Room& room, AgentPeer& peer) {
  base::Result<std::string> candidate = peer.NextLocalCandidate(ctx);
  if (!candidate.ok()) {
    if (candidate.error().Is(ErrNoCandidate)) return base::Error();
    return candidate.error();
  }
  if (candidate->empty()) return base::Error();
  base::Debugf("remote terminal p2p local candidate send");
  return sendMessage(ctx, room, kMessageCandidate, *candidate);
}

base::Error RunAgentHandshake(const base::Context& ctx, signaling::Room& room, AgentPeer& peer) {
  bool answered = false;
  std::vector<std::string> pendingRemoteCandidates;
  while (true) {
    base::Result<signaling::Message> received = room.Receive(ctx);
    if (!received.ok()) {
      const base::Error& err = received.error();
      if (err.Is(signaling::ErrNoMessage)) {
        if (answered) return base::Error();
        // Nothing yet and nothing answered: ask again after a pause, unless the
        // caller gives up first.
        if (base::WaitAny({ctx.Done()}, base::Clock::now() + kHandshakePollInterval) == 0) return base::Error();
        continue;
      }
      if (isContextEnd(err)) return base::Error();
      return err;
    }
    const signaling::Message& msg = *received;
    if (msg.Type == kMessageOffer) {
      base::Debugf("remote terminal p2p offer received");
      base::Result<std::string> answer = peer.AcceptOffer(ctx, msg.Payload);
      if (!answer.ok()) return answer.error();
      if (base::Error err = sendMessage(ctx, room, kMessageAnswer, *answer)) return err;
      base::Debugf("remote terminal p2p answer sent");
      // Candidates that raced ahead of the offer can only be added once the
      // remote description is set.
      for (const std::string& candidate : pendingRemoteCandidates) {
        base::Debugf("remote terminal p2p remote candidate add pending");
        if (base::Error err = peer.AddRemoteCandidate(ctx, candidate)) return err;
      }
      if (base::Error err = sendAvailableLocalCandidate(ctx, room, peer)) return err;
      answered = true;
      pendingRemoteCandidates.clear();
      continue;
    }
    if (msg.Type == kMessageCandidate) {
      if (!answered) {
        base::Debugf("remote terminal p2p remote candidate queued before answer");
        pendingRemoteCandidates.push_back(msg.Payload);
        continue;
      }
      base::Debugf("remote terminal p2p remote candidate add");
      if (base::Error err = peer.AddRemoteCandidate(ctx, msg.Payload)) return err;
      continue;
    }
    // Any other type is not ours to act on.
  }
}

base::Result<bool> PumpCandidatesRound(const base::Context& ctx, signaling::Room& room, AgentPeer& peer) {
  if (base::Error err = sendAvailableLocalCandidate(ctx, room, peer)) return err;
  while (true) {
    base::Result<signaling::Message> received = room.Receive(ctx);
    if (!received.ok()) {
      const base::Error& ended = received.error();
      if (ended.Is(signaling::ErrNoMessage)) return true;
      if (isContextEnd(ended)) return false;
      return ended;
    }
    if (received->Type != kMessageCandidate) continue;
    if (base::Error err = peer.AddRemoteCandidate(ctx, received->Payload)) return err;
  }
}

base::Error PumpCandidates(const base::Context& ctx, signaling::Room& room, AgentPeer& peer,
                           base::Duration pollInterval) {
  if (pollInterval <= base::Duration::zero()) pollInterval = kDefaultCandidatePumpInterval;
  base::Ticker ticker(pollInterval);
  while (true) {
    base::Result<bool> more = PumpCandidatesRound(ctx, room, peer);
    if (!more.ok()) return more.error();
    if (!*more || !ticker.Wait(ctx)) return base::Error();
  }
}

}  // namespace webrtc
