// What the signaling handshake needs of a WebRTC peer: answer an offer, take
// the app's candidates, and hand out local candidates one at a time.
#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"

namespace webrtc {

// "no local ICE candidate available": NextLocalCandidate found nothing queued.
extern const base::Error ErrNoCandidate;

class AgentPeer {
 public:
  virtual ~AgentPeer() = default;
  // Applies the app's offer (session description JSON) and returns the answer
  // payload once ICE gathering is complete or `ctx` ends.
  virtual base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offerPayload) = 0;
  // Adds one of the app's candidates (RTCIceCandidateInit JSON).
  virtual base::Error AddRemoteCandidate(const base::Context& ctx, const std::string& candidatePayload) = 0;
  // One queued local candidate payload without waiting; ErrNoCandidate when none
  // is queued, the context's error when it has ended.
  virtual base::Result<std::string> NextLocalCandidate(const base::Context& ctx) = 0;
};

// Offered by a peer whose answer can be awaited without holding a thread:
// AcceptOffer split at its wait for ICE gathering, which a caller on the event
// loop turns into a select with its context's end. AcceptOffer itself is
// ApplyOffer, that wait, then AnswerPayload.
class GatheringAnswerer {
 public:
  virtual ~GatheringAnswerer() = default;
  // Applies the offer and sets the local answer; AcceptOffer's errors, unwrapped.
  virtual base::Error ApplyOffer(const std::string& offerPayload) = 0;
  // Raised once ICE gathering is complete.
  virtual base::Signal GatheringComplete() = 0;
  // The answer payload, listing the candidates gathered until now.
  virtual base::Result<std::string> AnswerPayload() = 0;
};

}  // namespace webrtc
