// ICE (RFC 8445) over libnice: one stream with one UDP component, carrying
// DTLS, SCTP and data channels multiplexed on a single candidate pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/webrtc/transport/address_filter.hpp"
#include "internal/webrtc/transport/ice_servers.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"

namespace webrtc::transport {


// The W3C RTCIceConnectionState values.
enum class IceConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
const char* IceConnectionStateName(IceConnectionState s);

struct IceConfig {
  // Servers by address literal (AsyncResolveIceServers looks names up).
  std::vector<IceServerConfig> servers;
  // Which local interface addresses may carry candidates; null accepts every
  // address. Only IPv4 is gathered.
  AddressFilter addressFilter;
  // The offerer controls (RFC 8445 section 6.1.1): it nominates the pair.
  bool controlling = false;
};

// Text forms of the pair that carries the data, for the debug log.
struct CandidatePairText {
  std::string local;
  std::string remote;
};

// All libnice work runs on the process's GLib loop thread (see GlibLoop);
// methods may be called from any thread. Handlers run on the loop thread.
class IceTransport : public PacketTransport, public std::enable_shared_from_this<IceTransport> {
 public:
  // Sets up the agent. Server URLs it cannot use are left out with a debug
  // line: a host name (nothing here waits for a name server), a scheme other
  // than STUN or TURN over UDP, and an address no remote candidate may have
  // either (RemoteAddressUsable with the address filter).
  static base::Result<std::shared_ptr<IceTransport>> Create(IceConfig config);
  ~IceTransport() override;

  const std::string& LocalUfrag() const { return localUfrag_; }
  const std::string& LocalPassword() const { return localPassword_; }

  base::Error SetRemoteCredentials(const std::string& ufrag, const std::string& password);

  // Starts gathering; each local candidate goes to the candidate handler as
  // "candidate:..." text (no "a="), then an empty text marks the end.
  base::Error StartGathering();
  using candidate_handler = std::function<void(const std::string& candidate)>;
  void SetCandidateHandler(candidate_handler handler);
  // Candidates gathered so far, in order.
  std::vector<std::string> LocalCandidates() const;
  // Raised when gathering has finished.
  base::Signal GatheringDone() const { return gatheringDone_; }

  // A remote candidate attribute ("candidate:..." with or without "a=").
  // mDNS (.local) and non-UDP candidates are skipped with a debug line and
  // success: browsers send them routinely and ICE still succeeds through
  // peer-reflexive candidates (RFC 8445 section 7.3.1.3).
  base::Error AddRemoteCandidate(std::string_view candidate);
  // The remote side has sent all its candidates (RFC 8838 section 8.2).
  void SetRemoteGatheringDone();

  using ice_state_handler = std::function<void(IceConnectionState state)>;
  void SetIceStateHandler(ice_state_handler handler);
  IceConnectionState IceState() const { return iceState_.load(); }

  std::optional<CandidatePairText> SelectedCandidatePair() const;

  // Stops the agent and releases its sockets; no handler runs after it returns.
  // Safe from any thread, any number of times.
  void Close();

  // PacketTransport. Connected once a pair is selected (the agent's CONNECTED
  // state); failed when the checks or consent freshness (RFC 7675) fail.
  base::Error Send(std::string_view packet) override;
  void SetReceiveHandler(packet_handler handler) override;
  void SetStateHandler(state_handler handler) override;
  TransportState State() const override { return state_.load(); }

  struct Native;  // libnice handles and callback hooks, in the .cpp

 private:
  IceTransport() = default;
  base::Error setUp(IceConfig config);

  // Called on the loop thread from the libnice trampolines.
  void onLocalCandidate(std::string text);
  void onGatheringDone();
  void onComponentState(unsigned state);
  void onSelectedPair(CandidatePairText pair);
  void onPacket(std::string_view packet);
  void setIceState(IceConnectionState s);
  void setTransportState(TransportState s);

  AddressFilter addressFilter_;  // fixed after Create: which remote loopback candidates count
  std::string localUfrag_;     // fixed after Create
  std::string localPassword_;  // fixed after Create
  base::Signal gatheringDone_;
  std::atomic<TransportState> state_{TransportState::kNew};
  std::atomic<IceConnectionState> iceState_{IceConnectionState::kNew};

  // Lock order: agentMu_ is never held while taking mu_ or calling a handler.
  std::shared_mutex agentMu_;  // guards native_->agent against teardown while Send uses it
  std::unique_ptr<Native> native_;

  mutable std::mutex mu_;  // guards the handlers, candidates and selected pair below
  std::shared_ptr<const packet_handler> receiveHandler_;
  std::shared_ptr<const state_handler> stateHandler_;
  std::shared_ptr<const ice_state_handler> iceStateHandler_;
  std::shared_ptr<const candidate_handler> candidateHandler_;
  std::vector<std::string> localCandidates_;
  std::optional<CandidatePairText> selectedPair_;
  bool closed_ = false;
};

}  // namespace webrtc::transport
