#include "internal/webrtc/transport/peer_connection.hpp"

#include <algorithm>
#include <random>

#include "internal/base/log.hpp"
#include "internal/webrtc/transport/dtls_transport.hpp"
#include "internal/webrtc/transport/glib_loop.hpp"
#include "internal/webrtc/transport/sctp_transport.hpp"

namespace webrtc::transport {
namespace {

std::string randomSessionId() {
  // RFC 8866 section 5.2 asks for a number; browsers use 19 digits or fewer so it fits 63 bits.
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32 | rd()) & 0x3fffffffffffffffULL;
  return std::to_string(v == 0 ? 1 : v);
}

base::Error closedError() { return base::NewError("peer connection closed"); }

}  // namespace

const char* PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config) {
  std::shared_ptr<const Certificate> cert = config.certificate;
  if (!cert) {
    auto shared = Certificate::Shared();
    if (!shared.ok()) return shared.error();
    cert = shared.value();
  }
  if (!config.addressFilter) config.addressFilter = DefaultAddressFilter();
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(config), std::move(cert)));
}

PeerConnection::PeerConnection(PeerConnectionConfig config, std::shared_ptr<const Certificate> cert)
    : config_(std::move(config)), cert_(std::move(cert)), sessionId_(randomSessionId()) {}

PeerConnection::~PeerConnection() {
  (void)Close();
  // The association refers to the DTLS transport, and DTLS to ICE: release top down.
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sctp = std::move(sctp_);
    dtls = std::move(dtls_);
    ice = std::move(ice_);
  }
  sctp.reset();
  dtls.reset();
  ice.reset();
}

void PeerConnection::OnIceCandidate(ice_candidate_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  candidateHandler_ = handler ? std::make_shared<const ice_candidate_handler>(std::move(handler)) : nullptr;
}

void PeerConnection::OnIceConnectionStateChange(ice_state_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  iceStateHandler_ = handler ? std::make_shared<const ice_state_handler>(std::move(handler)) : nullptr;
}

void PeerConnection::OnConnectionStateChange(state_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  stateHandler_ = handler ? std::make_shared<const state_handler>(std::move(handler)) : nullptr;
}

void PeerConnection::OnDataChannel(data_channel_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  dataChannelHandler_ = handler ? std::make_shared<const data_channel_handler>(std::move(handler)) : nullptr;
}

base::Result<std::shared_ptr<IceTransport>> PeerConnection::ensureIce(bool controlling) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
    if (ice_) return ice_;
  }
  // Made without mu_: creation runs on the loop thread, whose callbacks take mu_.
  IceConfig cfg;
  cfg.servers = config_.iceServers;
  cfg.addressFilter = config_.addressFilter;
  cfg.controlling = controlling;
  auto made = IceTransport::Create(std::move(cfg));
  if (!made.ok()) return made.error();
  std::shared_ptr<IceTransport> ice = made.value();
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  ice->SetCandidateHandler([weak](const std::string& c) {
    if (auto self = weak.lock()) self->onLocalCandidate(c);
  });
  ice->SetIceStateHandler([weak](IceConnectionState s) {
    if (auto self = weak.lock()) self->onIceState(s);
  });
  ice->SetStateHandler([weak](TransportState s) {
    if (auto self = weak.lock()) self->onIceTransportState(s);
  });
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    ice->Close();
    return closedError();
  }
  if (!ice_) ice_ = ice;  // a racing caller may have won; its agent is the one kept
  return ice_;
}

base::Result<sdp::SessionDescriptionInit> PeerConnection::CreateOffer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
    if (role_ == Role::kAnswerer) return base::NewError("cannot create an offer while answering");
  }
  auto ice = ensureIce(true);
  if (!ice.ok()) return ice.error();
  std::lock_guard<std::mutex> lock(mu_);
  role_ = Role::kOfferer;
  createdType_ = sdp::SdpType::kOffer;
  return sdp::SessionDescriptionInit{sdp::SdpType::kOffer, buildLocalSdpLocked()};
}

base::Result<sdp::SessionDescriptionInit> PeerConnection::CreateAnswer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return closedError();
  if (role_ != Role::kAnswerer || !remote_ || !ice_) return base::NewError("no remote offer to answer");
  // RFC 8842 section 5.3: the answerer of actpass picks a role; we take active
  // (DTLS client), as browsers do.
  std::string setup(sdp::AnswerSetup(remote_->DataChannel().setup));
  if (setup.empty()) return base::NewError("offer has no usable dtls setup");
  if (localSetup_.empty()) localSetup_ = setup;
  createdType_ = sdp::SdpType::kAnswer;
  return sdp::SessionDescriptionInit{sdp::SdpType::kAnswer, buildLocalSdpLocked()};
}

std::string PeerConnection::buildLocalSdpLocked() const {
  std::vector<sdp::Candidate> candidates;
  for (const auto& text : ice_->LocalCandidates()) {
    auto c = sdp::ParseCandidate(text);
    if (c.ok()) candidates.push_back(std::move(c.value()));
  }
  bool complete = gatheringComplete_.IsRaised();
  sdp::Fingerprint fp{Certificate::kFingerprintAlgorithm, cert_->Fingerprint()};
  if (role_ == Role::kOfferer) {
    sdp::OfferParams p;
    p.sessionId = sessionId_;
    p.mid = mid_;
    p.iceUfrag = ice_->LocalUfrag();
    p.icePwd = ice_->LocalPassword();
    p.fingerprint = fp;
    p.setup = "actpass";  // RFC 8842 section 5.2
    p.candidates = std::move(candidates);
    p.endOfCandidates = complete;
    return sdp::BuildOffer(p);
  }
  sdp::AnswerParams p;
  p.offer = *remote_;
  p.sessionId = sessionId_;
  p.iceUfrag = ice_->LocalUfrag();
  p.icePwd = ice_->LocalPassword();
  p.fingerprint = fp;
  p.setup = localSetup_;
  p.candidates = std::move(candidates);
  p.endOfCandidates = complete;
  return sdp::BuildAnswer(p);
}

base::Error PeerConnection::SetLocalDescription(const sdp::SessionDescriptionInit& desc) {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
    sdp::SdpType type = desc.type == sdp::SdpType::kUnknown ? createdType_ : desc.type;
    if (type == sdp::SdpType::kOffer) {
      if (role_ != Role::kOfferer || !ice_) return base::NewError("no local offer was created");
      localType_ = type;
    } else if (type == sdp::SdpType::kAnswer) {
      if (role_ != Role::kAnswerer || !remote_ || !ice_) return base::NewError("no remote offer to answer");
      std::string setup = localSetup_;
      if (!desc.sdp.empty()) {
        auto parsed = sdp::ParseSessionDescription(desc.sdp);
        if (!parsed.ok()) return parsed.error();
        if (parsed->DataChannel().iceUfrag != ice_->LocalUfrag()) {
          return base::NewError("local description has foreign ice credentials");
        }
        setup = parsed->DataChannel().setup;
      }
      if (setup != "active" && setup != "passive") return base::NewError("local answer has no usable dtls setup");
      if (!dtls_) {
        localSetup_ = setup;
        // RFC 8842 section 5.3: "active" makes this end the DTLS client.
        if (auto err = buildTransportsLocked(setup == "active", remote_->DataChannel())) return err;
      } else if (setup != localSetup_) {
        return base::NewError("the dtls role cannot change");
      }
      localType_ = type;
    } else {
      return base::NewError("unsupported local description type " + sdp::SdpTypeName(type));
    }
    ice = ice_;
  }
  if (auto err = ice->StartGathering()) return err;
  bindPendingChannels();
  startDtlsIfReady();
  return base::Error();
}

base::Error PeerConnection::SetRemoteDescription(const sdp::SessionDescriptionInit& desc) {
  if (desc.type != sdp::SdpType::kOffer && desc.type != sdp::SdpType::kAnswer) {
    return base::NewError("unsupported remote description type " + sdp::SdpTypeName(desc.type));
  }
  auto parsed = sdp::ParseSessionDescription(desc.sdp);
  if (!parsed.ok()) return parsed.error();
  const sdp::MediaSection& section = parsed->DataChannel();
  std::shared_ptr<IceTransport> ice;
  if (desc.type == sdp::SdpType::kOffer) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return closedError();
      if (role_ == Role::kOfferer) return base::NewError("an offer crossed ours; glare is not handled");
      if (remote_) {
        // A repeated offer of the same session (same ICE credentials and certificate)
        // is answered again; an ICE restart or a new certificate would need new transports.
        const auto& old = remote_->DataChannel();
        if (old.iceUfrag != section.iceUfrag || old.icePwd != section.icePwd ||
            !FingerprintsEqual(old.fingerprint.value, section.fingerprint.value) || old.mid != section.mid) {
          return base::NewError("renegotiating ice credentials or certificates is not supported");
        }
      }
      role_ = Role::kAnswerer;
      remote_ = *parsed;
      remoteInit_ = desc;
      mid_ = section.mid;
      mlineIndex_ = static_cast<uint16_t>(parsed->dataChannelIndex);
    }
    auto made = ensureIce(false);  // the answerer is controlled (RFC 8445 section 6.1.1)
    if (!made.ok()) return made.error();
    ice = made.value();
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
    if (role_ != Role::kOfferer || localType_ != sdp::SdpType::kOffer || !ice_) {
      return base::NewError("no local offer to take an answer for");
    }
    if (dtls_) return base::NewError("an answer was applied already");
    bool dtlsClient;
    // RFC 8842 section 5.3: an active answerer is the DTLS client, so we serve.
    if (section.setup == "active") {
      dtlsClient = false;
    } else if (section.setup == "passive") {
      dtlsClient = true;
    } else {
      return base::NewError("answer has no usable dtls setup");
    }
    remote_ = *parsed;
    remoteInit_ = desc;
    localSetup_ = dtlsClient ? "active" : "passive";
    if (auto err = buildTransportsLocked(dtlsClient, section)) return err;
    ice = ice_;
  }
  if (auto err = ice->SetRemoteCredentials(section.iceUfrag, section.icePwd)) return err;
  if (auto err = applyRemoteCandidates(ice, section)) return err;
  bindPendingChannels();
  startDtlsIfReady();
  return base::Error();
}

base::Error PeerConnection::applyRemoteCandidates(const std::shared_ptr<IceTransport>& ice,
                                                   const sdp::MediaSection& section) {
  for (const auto& c : section.candidates) {
    if (auto err = ice->AddRemoteCandidate(sdp::FormatCandidate(c))) return err;
  }
  if (section.endOfCandidates) ice->SetRemoteGatheringDone();
  return base::Error();
}

base::Error PeerConnection::buildTransportsLocked(bool dtlsClient, const sdp::MediaSection& remote) {
  DtlsConfig dc;
  dc.role = dtlsClient ? DtlsRole::kClient : DtlsRole::kServer;
  dc.remoteFingerprintAlgorithm = remote.fingerprint.algorithm;
  dc.remoteFingerprint = remote.fingerprint.value;
  dc.certificate = cert_;
  auto dtls = DtlsTransport::Create(ice_, dc);
  if (!dtls.ok()) return dtls.error();
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  dtls.value()->SetStateHandler([weak](TransportState s) {
    if (auto self = weak.lock()) self->onDtlsState(s);
  });
  SctpConfig sc;
  sc.localPort = sdp::kDefaultSctpPort;
  sc.remotePort = remote.sctpPort;
  sc.remoteMaxMessageSize = remote.maxMessageSize;
  sc.dtlsClient = dtlsClient;  // picks even or odd stream ids (RFC 8832 section 6)
  auto sctp = std::make_shared<SctpTransport>(dtls.value(), sc);
  sctp->SetDataChannelHandler([weak](std::shared_ptr<DataChannel> ch) {
    if (auto self = weak.lock()) {
      self->onRemoteChannel(std::move(ch));
    } else {
      ch->Close();
    }
  });
  sctp->SetStateHandler([weak](TransportState s) {
    if (auto self = weak.lock()) self->onSctpState(s);
  });
  dtls_ = dtls.value();
  sctp_ = std::move(sctp);
  return base::Error();
}

std::optional<sdp::SessionDescriptionInit> PeerConnection::LocalDescription() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (localType_ == sdp::SdpType::kUnknown || !ice_) return std::nullopt;
  return sdp::SessionDescriptionInit{localType_, buildLocalSdpLocked()};
}

std::optional<sdp::SessionDescriptionInit> PeerConnection::RemoteDescription() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remoteInit_;
}

base::Error PeerConnection::AddIceCandidate(const sdp::IceCandidateInit& init) {
  std::shared_ptr<IceTransport> ice;
  std::string remoteUfrag;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
    if (!remote_ || !ice_) return base::NewError("remote description is not set");
    if (init.sdpMid && *init.sdpMid != mid_) return base::NewError("unknown sdpMid " + *init.sdpMid);
    if (!init.sdpMid && init.sdpMLineIndex && *init.sdpMLineIndex != mlineIndex_) {
      return base::NewError("unknown sdpMLineIndex " + std::to_string(*init.sdpMLineIndex));
    }
    ice = ice_;
    remoteUfrag = remote_->DataChannel().iceUfrag;
  }
  if (init.candidate.empty()) {
    ice->SetRemoteGatheringDone();  // RFC 8838 section 8.2
    return base::Error();
  }
  auto parsed = sdp::ParseCandidate(init.candidate);
  if (!parsed.ok()) return parsed.error();
  // A candidate of an earlier ICE generation is stale, not wrong.
  std::string_view ufrag = init.usernameFragment ? std::string_view(*init.usernameFragment) : parsed->Ufrag();
  if (!ufrag.empty() && ufrag != remoteUfrag) {
    base::Debugf("remote terminal p2p remote candidate skipped reason=%s candidate=%s", "other ufrag",
                 init.candidate.c_str());
    return base::Error();
  }
  return ice->AddRemoteCandidate(init.candidate);
}

base::Signal PeerConnection::GatheringComplete() const { return gatheringComplete_; }

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string& label,
                                                                             DataChannelInit init) {
  auto channel = std::make_shared<DataChannel>(label, std::move(init));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
    pendingChannels_.push_back(channel);
  }
  bindPendingChannels();
  return channel;
}

void PeerConnection::bindPendingChannels() {
  std::shared_ptr<SctpTransport> sctp;
  std::vector<std::shared_ptr<DataChannel>> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sctp_ || closed_) return;
    sctp = sctp_;
    pending.swap(pendingChannels_);
  }
  for (auto& ch : pending) {
    if (ch->ReadyState() == DataChannelState::kClosed) continue;  // closed unbound: never bound
    if (auto err = sctp->BindDataChannel(ch)) {
      base::Debugf("remote terminal p2p data channel create failed label=%s error=%s", ch->Label().c_str(),
                   err.Message().c_str());
      ch->Close();
    }
  }
}

std::optional<CandidatePairText> PeerConnection::SelectedCandidatePair() const {
  std::shared_ptr<IceTransport> ice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ice = ice_;
  }
  if (!ice) return std::nullopt;
  return ice->SelectedCandidatePair();
}

IceConnectionState PeerConnection::IceState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return iceState_;
}

base::Error PeerConnection::Close() {
  std::shared_ptr<IceTransport> ice;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  std::vector<std::shared_ptr<DataChannel>> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
    ice = ice_;
    dtls = dtls_;
    sctp = sctp_;
    pending.swap(pendingChannels_);
  }
  for (auto& ch : pending) ch->Close();
  // Top down: the association says goodbye over DTLS, DTLS over ICE.
  if (sctp) sctp->Close();
  if (dtls) dtls->Close();
  if (ice) ice->Close();
  gatheringComplete_.Raise();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (iceState_ != IceConnectionState::kClosed) {
      iceState_ = IceConnectionState::kClosed;
      if (auto h = iceStateHandler_) GlibLoop::Instance().Post([h] { (*h)(IceConnectionState::kClosed); });
    }
    updateStateLocked();
  }
  // Let every state event posted so far run (the closed ones included), so
  // that no handler runs once Close has returned; nothing is posted after
  // closed_. On the loop thread itself this cannot wait, and need not: the
  // events then run right after the current task.
  if (!GlibLoop::Instance().IsLoopThread()) GlibLoop::Instance().Invoke([] {});
  std::shared_ptr<const ice_candidate_handler> c;
  std::shared_ptr<const ice_state_handler> i;
  std::shared_ptr<const state_handler> st;
  std::shared_ptr<const data_channel_handler> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = std::move(candidateHandler_);
    i = std::move(iceStateHandler_);
    st = std::move(stateHandler_);
    d = std::move(dataChannelHandler_);
  }
  // The handlers' captures are released here, outside the lock.
  return base::Error();
}

void PeerConnection::startDtlsIfReady() {
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !dtls_ || !iceConnected_ || dtlsStarted_) return;
    dtlsStarted_ = true;
    dtls = dtls_;
  }
  if (auto err = dtls->Start()) {
    base::Debugf("remote terminal p2p dtls start failed error=%s", err.Message().c_str());
  }
}

void PeerConnection::onLocalCandidate(const std::string& candidate) {
  std::shared_ptr<const ice_candidate_handler> handler;
  sdp::IceCandidateInit init;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    handler = candidateHandler_;
    init.candidate = candidate;
    init.sdpMid = mid_;
    init.sdpMLineIndex = mlineIndex_;
  }
  if (candidate.empty()) gatheringComplete_.Raise();
  if (!handler) return;
  if (candidate.empty()) {
    (*handler)(std::nullopt);
  } else {
    (*handler)(init);
  }
}

void PeerConnection::onIceState(IceConnectionState s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || iceState_ == s) return;
  iceState_ = s;
  if (auto h = iceStateHandler_) GlibLoop::Instance().Post([h, s] { (*h)(s); });
  updateStateLocked();
}

void PeerConnection::onIceTransportState(TransportState s) {
  if (s != TransportState::kConnected) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    iceConnected_ = true;
  }
  startDtlsIfReady();  // RFC 8445 section 12: data may flow once a pair is selected
}

void PeerConnection::onDtlsState(TransportState s) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    dtlsState_ = s;
    if (s == TransportState::kConnected) sctp = sctp_;
    updateStateLocked();
  }
  // SCTP runs over the DTLS association once it is up (RFC 8261 section 3).
  if (sctp) {
    if (auto err = sctp->Start()) {
      base::Debugf("remote terminal p2p sctp start failed error=%s", err.Message().c_str());
    }
  }
}

void PeerConnection::onSctpState(TransportState s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  sctpState_ = s;
  updateStateLocked();
}

void PeerConnection::onRemoteChannel(std::shared_ptr<DataChannel> channel) {
  std::shared_ptr<const data_channel_handler> handler;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed = closed_;
    handler = dataChannelHandler_;
  }
  if (closed) {
    channel->Close();
    return;
  }
  if (handler) (*handler)(channel);
}

PeerConnectionState PeerConnection::aggregateLocked() const {
  if (closed_) return PeerConnectionState::kClosed;
  if (iceState_ == IceConnectionState::kFailed || dtlsState_ == TransportState::kFailed ||
      sctpState_ == TransportState::kFailed) {
    return PeerConnectionState::kFailed;
  }
  // The remote ended DTLS (close_notify) or the association: nothing more will flow.
  if (dtlsState_ == TransportState::kClosed || sctpState_ == TransportState::kClosed) {
    return PeerConnectionState::kClosed;
  }
  if (iceState_ == IceConnectionState::kDisconnected) return PeerConnectionState::kDisconnected;
  bool iceUp = iceState_ == IceConnectionState::kConnected || iceState_ == IceConnectionState::kCompleted;
  if (iceUp && dtlsState_ == TransportState::kConnected) return PeerConnectionState::kConnected;
  if (iceUp || iceState_ == IceConnectionState::kChecking || dtlsState_ == TransportState::kConnecting) {
    return PeerConnectionState::kConnecting;
  }
  return PeerConnectionState::kNew;
}

void PeerConnection::updateStateLocked() {
  PeerConnectionState next = aggregateLocked();
  PeerConnectionState prev = state_.load();
  // Closed is final; failed gives way only to closed.
  if (next == prev || prev == PeerConnectionState::kClosed ||
      (prev == PeerConnectionState::kFailed && next != PeerConnectionState::kClosed)) {
    return;
  }
  state_.store(next);
  if (auto h = stateHandler_) GlibLoop::Instance().Post([h, next] { (*h)(next); });
}

}  // namespace webrtc::transport
