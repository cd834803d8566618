// The agent's end of the peer-to-peer connection: a peer connection made from
// a room's ICE servers that answers the app's offer, takes its candidates,
// hands out its own one at a time, and serves the data channel the app opens.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/webrtc/agent_peer.hpp"
#include "internal/webrtc/transport/address_filter.hpp"
#include "internal/webrtc/sdp/payload.hpp"
#include "internal/webrtc/transport/peer_connection.hpp"
#include "internal/webrtc/webrtc_data_channel.hpp"

namespace webrtc {

// Local candidates waiting to be trickled; more are dropped (they are still in
// the answer when gathering reached them before it was written).
inline constexpr size_t kLocalCandidateQueue = 16;

// The peer serves the first channel the app opens and closes every later one.
// A refusal is logged with the start of the app's label; past the first few
// per peer they become debug lines, so that an app opening and closing
// channels in a loop cannot flood the log.
inline constexpr size_t kRefusedLabelLogBytes = 64;
inline constexpr int kRefusalsLogged = 16;

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

class WebRTCPeer : public AgentPeer, public GatheringAnswerer, public std::enable_shared_from_this<WebRTCPeer> {
 public:
  // Sets the offer, answers it, waits for gathering to finish (or `ctx` to end)
  // and returns {"type":"answer","sdp":...} listing the candidates gathered.
  base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offerPayload) override;
  // AcceptOffer's steps, for a caller that waits for gathering on the loop.
  base::Error ApplyOffer(const std::string& offerPayload) override;
  base::Signal GatheringComplete() override;
  base::Result<std::string> AnswerPayload() override;
  // Decodes an RTCIceCandidateInit payload and adds it; `ctx` is not used.
  base::Error AddRemoteCandidate(const base::Context& ctx, const std::string& candidatePayload) override;
  // Never waits: the context's error, a queued candidate, or ErrNoCandidate.
  base::Result<std::string> NextLocalCandidate(const base::Context& ctx) override;

  // The peer's data channel once it is open, or the context's error.
  base::Result<std::shared_ptr<WebRTCDataChannel>> OpenDataChannel(const base::Context& ctx);
  // The same as a coroutine on the caller's executor: the waits for the
  // channel and for its open are selects with the context's end, with no
  // thread parked meanwhile.
  boost::asio::awaitable<base::Result<std::shared_ptr<WebRTCDataChannel>>> AsyncOpenDataChannel(base::Context ctx);
  // Closes the peer connection; its closed state ends the data channel.
  base::Error Close();

  // The first wrapper is kept and offered to OpenDataChannel (true); a later
  // one is closed at once (false).
  bool setDataChannel(std::shared_ptr<WebRTCDataChannel> dc);
  bool hasDataChannel();
  // A channel after the served one: one log line (the first kRefusalsLogged
  // times, debug lines after that) and closed at once, before anything of it
  // is read or kept.
  void refuseDataChannel(transport::DataChannel& ch);
  // Raises done of the kept wrapper, if any.
  void closeDataChannelDone();

  const std::shared_ptr<transport::PeerConnection>& PeerConnectionForTest() const { return pc_; }

  ~WebRTCPeer() override;

 private:
  WebRTCPeer() = default;
  friend base::Result<std::shared_ptr<WebRTCPeer>> newWebRTCPeerWithAddressFilter(bool, const std::vector<ICEServer>&,
                                                                               transport::AddressFilter);

  std::shared_ptr<transport::PeerConnection> pc_;
  base::Channel<std::string> candidates_{kLocalCandidateQueue};
  std::shared_ptr<WebRTCDataChannel> dataChannel_;  // guarded by mu_
  base::Channel<std::shared_ptr<WebRTCDataChannel>> dataChannelReady_{1};
  std::mutex mu_;  // guards dataChannel_; held only to read or store it
  std::atomic<int> refusedChannels_{0};
};

// The stack's configuration for a room's servers: entries without URLs are
// left out; the rest keep their URLs, user name and credential.
transport::PeerConnectionConfig PeerConfigurationForICEServers(const std::vector<ICEServer>& servers);

// A peer that gathers UDP over IPv4 on the addresses transport::AddressAllowed accepts.
// With `createDataChannel` it opens a channel labelled "terminal" itself.
base::Result<std::shared_ptr<WebRTCPeer>> newWebRTCPeer(bool createDataChannel, const std::vector<ICEServer>& servers);
// The agent's peer: it never opens the channel, it waits for the app's.
base::Result<std::shared_ptr<WebRTCPeer>> NewWebRTCAgentPeerWithICEServers(const std::vector<ICEServer>& servers);
// newWebRTCPeer with another address filter, for tests on loopback or a test
// namespace only.
base::Result<std::shared_ptr<WebRTCPeer>> newWebRTCPeerWithAddressFilter(bool createDataChannel,
                                                                        const std::vector<ICEServer>& servers,
                                                                        transport::AddressFilter filter);

// Waits for the end of gathering or of the context, whichever comes first.
void waitForGathering(const base::Context& ctx, transport::PeerConnection& pc);
// "remote terminal p2p selected candidate pair=(local) ... <-> (remote) ..." when there is a pair.
void logSelectedCandidatePair(transport::PeerConnection& pc);
// A debug line, written only when AGENT_WEBRTC_DEBUG_LOGS is exactly "1" or "true".
void debugLogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace webrtc
