// A data-channel-only peer connection: ICE (libnice), DTLS (OpenSSL) and SCTP
// (usrsctp) stacked one on the other, negotiated with offers and answers in
// the JSEP manner (RFC 8829), with trickled candidates.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/webrtc/transport/address_filter.hpp"
#include "internal/webrtc/sdp/payload.hpp"
#include "internal/webrtc/sdp/sdp.hpp"
#include "internal/webrtc/transport/certificate.hpp"
#include "internal/webrtc/transport/data_channel.hpp"
#include "internal/webrtc/transport/ice_transport.hpp"

namespace webrtc::transport {

class DtlsTransport;
class SctpTransport;

// The W3C RTCPeerConnectionState values.
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
const char* PeerConnectionStateName(PeerConnectionState s);

struct PeerConnectionConfig {
  std::vector<IceServerConfig> iceServers;
  // Which local addresses may carry candidates. Null: DefaultAddressFilter().
  // Tests put loopback or a namespace address through here.
  AddressFilter addressFilter;
  // Null: the process's shared certificate.
  std::shared_ptr<const Certificate> certificate;
};

// Methods may be called from any thread. Handlers are called without any lock
// of the stack held; state handlers run on the GLib loop thread in order and
// must not block; the data channel handler runs on the association's strand,
// with the channel open and before any of its messages.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static base::Result<std::shared_ptr<PeerConnection>> Create(PeerConnectionConfig config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A local candidate as RTCIceCandidateInit; nullopt once gathering is over.
  using ice_candidate_handler = std::function<void(const std::optional<sdp::IceCandidateInit>& candidate)>;
  using ice_state_handler = std::function<void(IceConnectionState state)>;
  using state_handler = std::function<void(PeerConnectionState state)>;
  using data_channel_handler = std::function<void(std::shared_ptr<DataChannel> channel)>;
  void OnIceCandidate(ice_candidate_handler handler);
  void OnIceConnectionStateChange(ice_state_handler handler);
  void OnConnectionStateChange(state_handler handler);
  void OnDataChannel(data_channel_handler handler);

  base::Result<sdp::SessionDescriptionInit> CreateOffer();
  base::Result<sdp::SessionDescriptionInit> CreateAnswer();
  // Applies our offer or answer and starts gathering. An empty sdp means the
  // one CreateOffer/CreateAnswer made last.
  base::Error SetLocalDescription(const sdp::SessionDescriptionInit& desc);
  base::Error SetRemoteDescription(const sdp::SessionDescriptionInit& desc);
  // The local description with the candidates gathered so far (and
  // a=end-of-candidates once gathering is over); nullopt before one is set.
  std::optional<sdp::SessionDescriptionInit> LocalDescription() const;
  std::optional<sdp::SessionDescriptionInit> RemoteDescription() const;

  // A trickled remote candidate; an empty candidate text marks the end of
  // the remote candidates.
  base::Error AddIceCandidate(const sdp::IceCandidateInit& candidate);
  // Raised when local gathering has finished (or the connection closed).
  base::Signal GatheringComplete() const;

  // A channel from our side (the offerer's, in tests and tools). Before the
  // answer is applied the channel is handed out unbound (no stream id yet) and
  // is bound, and then opened, once the association exists; one closed before
  // that is not bound at all.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label, DataChannelInit init = {});

  std::optional<CandidatePairText> SelectedCandidatePair() const;
  PeerConnectionState ConnectionState() const { return state_.load(); }
  IceConnectionState IceState() const;

  // Ends the association (gracefully, bounded in time), sends close_notify,
  // stops ICE and reports the closed state. Safe from any thread, any number
  // of times; once it returns no handler is running or will run. From a state
  // handler (the loop thread) it works but stalls the loop for the SCTP
  // shutdown, and events already posted run after that handler.
  base::Error Close();

 private:
  enum class Role { kNone, kOfferer, kAnswerer };

  PeerConnection(PeerConnectionConfig config, std::shared_ptr<const Certificate> cert);
  base::Result<std::shared_ptr<IceTransport>> ensureIce(bool controlling);
  base::Error applyRemoteCandidates(const std::shared_ptr<IceTransport>& ice, const sdp::MediaSection& section);
  base::Error buildTransportsLocked(bool dtlsClient, const sdp::MediaSection& remote);
  std::string buildLocalSdpLocked() const;
  void startDtlsIfReady();
  void bindPendingChannels();

  // Callbacks from the layers (loop thread, DTLS timer thread, SCTP threads).
  void onLocalCandidate(const std::string& candidate);
  void onIceState(IceConnectionState s);
  void onIceTransportState(TransportState s);
  void onDtlsState(TransportState s);
  void onSctpState(TransportState s);
  void onRemoteChannel(std::shared_ptr<DataChannel> channel);
  PeerConnectionState aggregateLocked() const;
  // Recomputes the connection state and posts the change to the loop thread;
  // posting under mu_ keeps the events in the order of the changes.
  void updateStateLocked();

  const PeerConnectionConfig config_;
  const std::shared_ptr<const Certificate> cert_;
  const std::string sessionId_;
  std::atomic<PeerConnectionState> state_{PeerConnectionState::kNew};
  base::Signal gatheringComplete_;

  // Lock order: mu_ is never held while calling into a transport or a handler.
  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  Role role_ = Role::kNone;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  bool dtlsStarted_ = false;
  bool iceConnected_ = false;
  IceConnectionState iceState_ = IceConnectionState::kNew;
  TransportState dtlsState_ = TransportState::kNew;
  TransportState sctpState_ = TransportState::kNew;
  std::optional<sdp::SessionDescription> remote_;
  std::optional<sdp::SessionDescriptionInit> remoteInit_;
  sdp::SdpType localType_ = sdp::SdpType::kUnknown;  // set by SetLocalDescription
  sdp::SdpType createdType_ = sdp::SdpType::kUnknown;  // made by CreateOffer/CreateAnswer
  std::string localSetup_;
  std::string mid_ = "0";
  uint16_t mlineIndex_ = 0;
  // Channels handed out before the association existed. Once bound, the
  // association holds a channel until it has closed, as it holds the ones the
  // remote opens, so an application may let go of its handle at any time.
  std::vector<std::shared_ptr<DataChannel>> pendingChannels_;
  std::shared_ptr<const ice_candidate_handler> candidateHandler_;
  std::shared_ptr<const ice_state_handler> iceStateHandler_;
  std::shared_ptr<const state_handler> stateHandler_;
  std::shared_ptr<const data_channel_handler> dataChannelHandler_;
};

}  // namespace webrtc::transport
