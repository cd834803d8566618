#include "internal/runner/handshake.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.hpp"
#include "internal/base/select.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/ticker.hpp"
#include "internal/base/timer.hpp"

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

boost::asio::awaitable<base::Error> AsyncRunAgentHandshake(base::Context ctx, std::shared_ptr<signaling::Room> room,
                                                           std::shared_ptr<AgentPeer> peer,
                                                           base::WorkerPool& calls) {
  // What the calls on the pool hand back, and everything else that lives
  // across a co_await, made here outside the loop: GCC 12 mishandles
  // temporaries and loop locals kept across a suspension.
  struct Step {
    std::optional<base::Result<signaling::Message>> received;
    std::vector<std::string> pending;  // remote candidates that came before the offer
    std::string payload;               // the offer or candidate being handled
  };
  auto step = std::make_shared<Step>();
  const std::function<base::Error()> receive = [ctx, room, step] {
    step->received.emplace(room->Receive(ctx));
    return base::Error();
  };
  // A peer that can be waited for without a thread is asked in two calls,
  // with the wait for its ICE gathering on the loop between them; any other
  // answers the offer in one call on the pool.
  GatheringAnswerer* const gathering = dynamic_cast<GatheringAnswerer*>(peer.get());
  const std::function<base::Error()> applyOffer = [peer, gathering, step] {
    return gathering->ApplyOffer(step->payload);
  };
  const std::function<base::Error()> answer = [ctx, room, peer, gathering, step]() -> base::Error {
    base::Result<std::string> answered =
        gathering ? gathering->AnswerPayload() : peer->AcceptOffer(ctx, step->payload);
    if (!answered.ok()) return answered.error();
    if (base::Error err = sendMessage(ctx, *room, kMessageAnswer, *answered)) return err;
    base::Debugf("remote terminal p2p answer sent");
    // Candidates that raced ahead of the offer can only be added once the
    // remote description is set.
    for (const std::string& candidate : step->pending) {
      base::Debugf("remote terminal p2p remote candidate add pending");
      if (base::Error err = peer->AddRemoteCandidate(ctx, candidate)) return err;
    }
    return sendAvailableLocalCandidate(ctx, *room, *peer);
  };
  const std::function<base::Error()> addCandidate = [ctx, peer, step] {
    return peer->AddRemoteCandidate(ctx, step->payload);
  };
  const base::Signal ended = ctx.Done();
  bool answered = false;
  base::Error err;
  base::Timer pause;
  std::vector<base::SelectCase> wakes;
  while (true) {
    co_await base::AsyncCall(calls, receive, boost::asio::use_awaitable);
    if (!step->received->ok()) {
      err = step->received->error();
      if (err.Is(signaling::ErrNoMessage)) {
        if (answered) co_return base::Error();
        // Nothing yet and nothing answered: ask again after a pause, unless
        // the caller gives up first.
        pause = base::Timer::After(kHandshakePollInterval);
        wakes.clear();
        wakes.push_back(base::Raised(ended));
        wakes.push_back(base::Raised(pause.Fired()));
        const int first = co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
        pause.Stop();
        if (first == 0) co_return base::Error();
        continue;
      }
      if (isContextEnd(err)) co_return base::Error();
      co_return err;
    }
    signaling::Message& msg = step->received->value();
    if (msg.Type == kMessageOffer) {
      base::Debugf("remote terminal p2p offer received");
      step->payload = std::move(msg.Payload);
      if (gathering) {
        err = co_await base::AsyncCall(calls, applyOffer, boost::asio::use_awaitable);
        if (err) co_return err;
        // Either way the answer goes out with what was gathered until then,
        // as AcceptOffer's does.
        wakes.clear();
        wakes.push_back(base::Raised(gathering->GatheringComplete()));
        wakes.push_back(base::Raised(ended));
        co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
      }
      err = co_await base::AsyncCall(calls, answer, boost::asio::use_awaitable);
      if (err) co_return err;
      answered = true;
      step->pending.clear();
      continue;
    }
    if (msg.Type == kMessageCandidate) {
      if (!answered) {
        base::Debugf("remote terminal p2p remote candidate queued before answer");
        step->pending.push_back(std::move(msg.Payload));
        continue;
      }
      base::Debugf("remote terminal p2p remote candidate add");
      step->payload = std::move(msg.Payload);
      err = co_await base::AsyncCall(calls, addCandidate, boost::asio::use_awaitable);
      if (err) co_return err;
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
