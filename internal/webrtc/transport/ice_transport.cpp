#include "internal/webrtc/transport/ice_transport.hpp"

#include <nice/agent.h>

#include <algorithm>
#include <exception>

#include "internal/base/log.hpp"
#include "internal/webrtc/sdp/candidate.hpp"
#include "internal/webrtc/sdp/socket_api.hpp"
#include "internal/webrtc/transport/glib_loop.hpp"

namespace webrtc::transport {
namespace {

constexpr guint kMaxTurnServers = 8;  // per component; libnice refuses more
constexpr guint kComponent = 1;  // one component: RTP/RTCP-style components do not exist for data (RFC 8843)

using Hook = std::weak_ptr<IceTransport>;

// Runs `fn` with the transport behind a libnice callback's user data when it is
// still alive; nothing may throw back into C.
template <class F>
void withTransport(gpointer data, F&& fn) {
  auto self = static_cast<Hook*>(data)->lock();
  if (!self) return;
  try {
    fn(*self);
  } catch (const std::exception& e) {
    base::Logf("webrtc ice callback failed error=%s", e.what());
  } catch (...) {
    base::Logf("webrtc ice callback failed error=unknown");
  }
}

void freeHook(gpointer data, GClosure*) { delete static_cast<Hook*>(data); }

std::string addressText(const NiceAddress& addr) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&addr, buf);
  return buf;
}

const char* typeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

// The candidate attribute of RFC 8839 section 5.1, without "a=".
std::string candidateAttribute(const NiceCandidate& c) {
  std::string out = base::Sprintf("candidate:%s %u udp %u %s %u typ %s", c.foundation, c.component_id, c.priority,
                                  addressText(c.addr).c_str(), nice_address_get_port(&c.addr), typeName(c.type));
  if (c.type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c.base_addr)) {
    out += base::Sprintf(" raddr %s rport %u", addressText(c.base_addr).c_str(), nice_address_get_port(&c.base_addr));
  }
  return out;
}

// A short form for the selected-pair log line: "udp4 host 198.19.1.1:50000".
std::string candidateSummary(const NiceCandidate& c) {
  std::string out = base::Sprintf("udp%d %s %s:%u", nice_address_ip_version(&c.addr), typeName(c.type),
                                  addressText(c.addr).c_str(), nice_address_get_port(&c.addr));
  if (c.type != NICE_CANDIDATE_TYPE_HOST && c.type != NICE_CANDIDATE_TYPE_PEER_REFLEXIVE &&
      nice_address_is_valid(&c.base_addr)) {
    out += base::Sprintf(" related %s:%u", addressText(c.base_addr).c_str(), nice_address_get_port(&c.base_addr));
  }
  return out;
}

struct ResolvedServers {
  std::optional<std::pair<std::string, guint>> stun;
  struct Turn {
    std::string ip;
    guint port;
    std::string username;
    std::string credential;
  };
  std::vector<Turn> turn;
};

// The servers the agent is given: IPv4 literals only, in ranges a server
// may have. Loopback counts only where the local filter admits it, as for
// remote candidates.
ResolvedServers selectServers(const std::vector<IceServerConfig>& servers, const AddressFilter& filter) {
  ResolvedServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      IceServerUrl u;
      const char* reason = nullptr;
      uint8_t v4[4];
      if (!ParseIceServerUrl(url, u)) {
        reason = "unparsable";
      } else if (u.scheme == "turns" || u.scheme == "stuns" || (u.scheme == "turn" && !u.Udp())) {
        // Relaying over TCP or TLS would not be UDP end to end; the agent gathers UDP only.
        reason = "not udp";
      } else if (!u.Udp()) {
        reason = "unknown scheme";
      } else if (u.scheme == "stun" && out.stun) {
        reason = "one stun server in use";  // libnice takes a single STUN server
      } else if (u.scheme == "turn" && out.turn.size() >= kMaxTurnServers) {
        reason = "too many turn servers";
      } else if (inet_pton(AF_INET, u.host.c_str(), v4) != 1) {
        // Names are looked up before the agent is made; one left here never resolved.
        reason = "not an ipv4 address";
      } else if (!RemoteAddressUsable(u.host, filter)) {
        reason = "unusable address";
      }
      if (reason) {
        base::Debugf("remote terminal p2p ice server skipped url=%s reason=%s", url.c_str(), reason);
        continue;
      }
      base::Debugf("remote terminal p2p ice server used url=%s", url.c_str());
      if (u.scheme == "stun") {
        out.stun = std::make_pair(u.host, static_cast<guint>(u.port));
      } else {
        out.turn.push_back({u.host, static_cast<guint>(u.port), server.username, server.credential});
      }
    }
  }
  return out;
}

// The IPv4 interface addresses that pass the filter, without duplicates.
std::vector<std::string> localAddresses(const AddressFilter& filter) {
  AddressFilter f = filter ? filter : [](std::span<const uint8_t>) { return true; };
  std::vector<std::string> out;
  for (const auto& a : LocalAddresses(f)) {
    if (!a.ipv6) out.push_back(a.address);
  }
  return out;
}

}  // namespace

struct IceTransport::Native {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  Hook* recvHook = nullptr;  // user data of the receive callback; freed after it is detached
  std::vector<gulong> signalIds;
  std::vector<std::string> addresses;
  bool gatheringStarted = false;

  // Trampolines from libnice, all on the loop thread.
  static void onNewCandidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    if (!c || c->component_id != kComponent || c->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
        nice_address_ip_version(&c->addr) != 4) {
      return;
    }
    std::string text = candidateAttribute(*c);
    withTransport(data, [&](IceTransport& t) { t.onLocalCandidate(std::move(text)); });
  }
  static void onGatheringDone(NiceAgent*, guint, gpointer data) {
    withTransport(data, [](IceTransport& t) { t.onGatheringDone(); });
  }
  static void onStateChanged(NiceAgent*, guint, guint component, guint state, gpointer data) {
    if (component != kComponent) return;
    withTransport(data, [state](IceTransport& t) { t.onComponentState(state); });
  }
  static void onSelectedPair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r,
                             gpointer data) {
    if (component != kComponent || !l || !r) return;
    CandidatePairText pair{candidateSummary(*l), candidateSummary(*r)};
    withTransport(data, [&](IceTransport& t) { t.onSelectedPair(std::move(pair)); });
  }
  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    std::string_view packet(buf, len);
    withTransport(data, [packet](IceTransport& t) { t.onPacket(packet); });
  }
};

const char* IceConnectionStateName(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::kNew: return "new";
    case IceConnectionState::kChecking: return "checking";
    case IceConnectionState::kConnected: return "connected";
    case IceConnectionState::kCompleted: return "completed";
    case IceConnectionState::kDisconnected: return "disconnected";
    case IceConnectionState::kFailed: return "failed";
    case IceConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

base::Result<std::shared_ptr<IceTransport>> IceTransport::Create(IceConfig config) {
  std::shared_ptr<IceTransport> t(new IceTransport());
  if (auto err = t->setUp(std::move(config))) return err;
  return t;
}

base::Error IceTransport::setUp(IceConfig config) {
  ResolvedServers servers = selectServers(config.servers, config.addressFilter);
  native_ = std::make_unique<Native>();
  native_->addresses = localAddresses(config.addressFilter);
  addressFilter_ = config.addressFilter;
  base::Error result;
  Hook self = weak_from_this();
  GlibLoop::Instance().Invoke([&] {
    auto* ctx = static_cast<GMainContext*>(GlibLoop::Instance().Context());
    // Trickle (RFC 8838) because candidates keep arriving through the room after
    // the offer; consent freshness (RFC 7675) so a vanished peer ends in FAILED.
    NiceAgent* agent = nice_agent_new_full(
        ctx, NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    if (!agent) {
      result = base::NewError("create ice agent failed");
      return;
    }
    // UDP only, and no UPnP port mappings on the user's router (Debian enables it by default).
    g_object_set(G_OBJECT(agent), "controlling-mode", config.controlling ? TRUE : FALSE, "ice-tcp", FALSE,
                 "ice-udp", TRUE, "upnp", FALSE, nullptr);
    if (servers.stun) {
      g_object_set(G_OBJECT(agent), "stun-server", servers.stun->first.c_str(), "stun-server-port",
                   servers.stun->second, nullptr);
    }
    for (const auto& addr : native_->addresses) {
      NiceAddress na;
      nice_address_init(&na);
      if (nice_address_set_from_string(&na, addr.c_str())) nice_agent_add_local_address(agent, &na);
    }
    guint stream = nice_agent_add_stream(agent, 1);
    if (stream == 0) {
      g_object_unref(agent);
      result = base::NewError("add ice stream failed");
      return;
    }
    for (const auto& turn : servers.turn) {
      nice_agent_set_relay_info(agent, stream, kComponent, turn.ip.c_str(), turn.port, turn.username.c_str(),
                                turn.credential.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    }
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) {
      localUfrag_ = ufrag;
      localPassword_ = pwd;
    }
    g_free(ufrag);
    g_free(pwd);

    auto connect = [&](const char* signal, GCallback cb) {
      native_->signalIds.push_back(g_signal_connect_data(agent, signal, cb, new Hook(self), freeHook, GConnectFlags(0)));
    };
    connect("new-candidate-full", G_CALLBACK(Native::onNewCandidate));
    connect("candidate-gathering-done", G_CALLBACK(Native::onGatheringDone));
    connect("component-state-changed", G_CALLBACK(Native::onStateChanged));
    connect("new-selected-pair-full", G_CALLBACK(Native::onSelectedPair));
    native_->recvHook = new Hook(self);
    nice_agent_attach_recv(agent, stream, kComponent, ctx, Native::onReceive, native_->recvHook);
    std::unique_lock<std::shared_mutex> lock(agentMu_);
    native_->agent = agent;
    native_->stream = stream;
  });
  return result;
}

IceTransport::~IceTransport() { Close(); }

base::Error IceTransport::SetRemoteCredentials(const std::string& ufrag, const std::string& password) {
  bool ok = false;
  GlibLoop::Instance().Invoke([&] {
    if (native_->agent) ok = nice_agent_set_remote_credentials(native_->agent, native_->stream, ufrag.c_str(), password.c_str());
  });
  if (!ok) return base::NewError("set remote ice credentials failed");
  return base::Error();
}

base::Error IceTransport::StartGathering() {
  bool ok = false;
  bool none = false;
  GlibLoop::Instance().Invoke([&] {
    if (!native_->agent) return;
    if (native_->gatheringStarted) {
      ok = true;
      return;
    }
    native_->gatheringStarted = true;
    if (native_->addresses.empty()) {
      // libnice falls back to every interface when given none; no address
      // passed the filter, so there is nothing to gather.
      none = true;
      ok = true;
      return;
    }
    // candidate-gathering-done may fire inside this call.
    ok = nice_agent_gather_candidates(native_->agent, native_->stream);
  });
  if (none) onGatheringDone();
  if (!ok) return base::NewError("gather ice candidates failed");
  return base::Error();
}

void IceTransport::SetCandidateHandler(candidate_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  candidateHandler_ = handler ? std::make_shared<const candidate_handler>(std::move(handler)) : nullptr;
}

std::vector<std::string> IceTransport::LocalCandidates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return localCandidates_;
}

base::Error IceTransport::AddRemoteCandidate(std::string_view candidate) {
  auto parsed = sdp::ParseCandidate(candidate);
  if (!parsed.ok()) return parsed.error();
  sdp::Candidate c = std::move(parsed.value());
  const char* skip = nullptr;
  if (!c.IsUdp()) {
    skip = "not udp";
  } else if (c.component != static_cast<int>(kComponent)) {
    skip = "not component 1";
  } else if (c.IsMdns()) {
    skip = "mdns name";
  } else if (!RemoteAddressUsable(c.address, addressFilter_)) {
    skip = "unusable address";
  }
  if (skip) {
    base::Debugf("remote terminal p2p remote candidate skipped reason=%s candidate=%s", skip,
                 sdp::FormatCandidate(c).c_str());
    return base::Error();
  }
  // libnice reads the fixed fields and raddr/rport; browser extensions
  // (generation, ufrag, network-id) mean nothing to it.
  c.extensions.clear();
  std::string line = "a=" + sdp::FormatCandidate(c);
  base::Error result;
  GlibLoop::Instance().Invoke([&] {
    if (!native_->agent) {
      result = base::NewError("ice transport closed");
      return;
    }
    NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(native_->agent, native_->stream, line.c_str());
    if (!nc) {
      result = base::NewError("invalid candidate: not usable by the ice agent");
      return;
    }
    GSList* list = g_slist_append(nullptr, nc);
    int added = nice_agent_set_remote_candidates(native_->agent, native_->stream, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added < 0) result = base::NewError("add remote ice candidate failed");
  });
  return result;
}

void IceTransport::SetRemoteGatheringDone() {
  GlibLoop::Instance().Invoke([&] {
    if (native_->agent) nice_agent_peer_candidate_gathering_done(native_->agent, native_->stream);
  });
}

void IceTransport::SetIceStateHandler(ice_state_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  iceStateHandler_ = handler ? std::make_shared<const ice_state_handler>(std::move(handler)) : nullptr;
}

std::optional<CandidatePairText> IceTransport::SelectedCandidatePair() const {
  std::lock_guard<std::mutex> lock(mu_);
  return selectedPair_;
}

void IceTransport::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    receiveHandler_.reset();
    stateHandler_.reset();
    iceStateHandler_.reset();
    candidateHandler_.reset();
    state_.store(TransportState::kClosed);
    iceState_.store(IceConnectionState::kClosed);
  }
  gatheringDone_.Raise();  // nobody waits for a gathering that will not finish
  if (!native_) return;
  GlibLoop::Instance().Invoke([this] {
    NiceAgent* agent;
    {
      std::unique_lock<std::shared_mutex> lock(agentMu_);
      agent = native_->agent;
      native_->agent = nullptr;
    }
    if (!agent) return;
    for (gulong id : native_->signalIds) g_signal_handler_disconnect(agent, id);
    native_->signalIds.clear();
    nice_agent_attach_recv(agent, native_->stream, kComponent, nullptr, nullptr, nullptr);
    delete native_->recvHook;
    native_->recvHook = nullptr;
    nice_agent_remove_stream(agent, native_->stream);
    // Dropped from a fresh loop task: we may be inside one of the agent's own
    // signal emissions. close_async releases TURN allocations before the sockets go.
    GlibLoop::Instance().Post([agent] {
      nice_agent_close_async(agent, nullptr, nullptr);
      g_object_unref(agent);
    });
  });
}

base::Error IceTransport::Send(std::string_view packet) {
  // nice_agent_send takes the agent's own lock, so it may run on any thread;
  // agentMu_ only keeps the agent from being released under it.
  std::shared_lock<std::shared_mutex> lock(agentMu_);
  if (!native_ || !native_->agent) return base::NewError("ice transport closed");
  gint n = nice_agent_send(native_->agent, native_->stream, kComponent, static_cast<guint>(packet.size()),
                           packet.data());
  if (n < 0) return base::NewError("ice send failed");
  return base::Error();
}

void IceTransport::SetReceiveHandler(packet_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  receiveHandler_ = handler ? std::make_shared<const packet_handler>(std::move(handler)) : nullptr;
}

void IceTransport::SetStateHandler(state_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  stateHandler_ = handler ? std::make_shared<const state_handler>(std::move(handler)) : nullptr;
}

void IceTransport::onLocalCandidate(std::string text) {
  std::shared_ptr<const candidate_handler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    localCandidates_.push_back(text);
    handler = candidateHandler_;
  }
  if (handler) (*handler)(text);
}

void IceTransport::onGatheringDone() {
  std::shared_ptr<const candidate_handler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    handler = candidateHandler_;
  }
  if (!gatheringDone_.Raise()) return;
  if (handler) (*handler)(std::string());
}

void IceTransport::onComponentState(unsigned state) {
  IceConnectionState cur = iceState_.load();
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      if (cur == IceConnectionState::kNew) setIceState(IceConnectionState::kChecking);
      if (state_.load() == TransportState::kNew) setTransportState(TransportState::kConnecting);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
      setIceState(IceConnectionState::kConnected);
      setTransportState(TransportState::kConnected);
      break;
    case NICE_COMPONENT_STATE_READY:
      setIceState(IceConnectionState::kCompleted);
      setTransportState(TransportState::kConnected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      setIceState(IceConnectionState::kFailed);
      setTransportState(TransportState::kFailed);
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      if (cur == IceConnectionState::kConnected || cur == IceConnectionState::kCompleted) {
        setIceState(IceConnectionState::kDisconnected);
      }
      break;
    default:
      break;
  }
}

void IceTransport::onSelectedPair(CandidatePairText pair) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    selectedPair_ = std::move(pair);
  }
  // A selected pair carries data even before the agent reports CONNECTED.
  if (iceState_.load() == IceConnectionState::kNew || iceState_.load() == IceConnectionState::kChecking) {
    setIceState(IceConnectionState::kConnected);
  }
  setTransportState(TransportState::kConnected);
}

void IceTransport::onPacket(std::string_view packet) {
  std::shared_ptr<const packet_handler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = receiveHandler_;
  }
  if (handler) (*handler)(packet);
}

void IceTransport::setIceState(IceConnectionState s) {
  std::shared_ptr<const ice_state_handler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    IceConnectionState prev = iceState_.load();
    // Failed is final here: the agent does not restart ICE.
    if (closed_ || prev == s || prev == IceConnectionState::kFailed) return;
    iceState_.store(s);
    handler = iceStateHandler_;
  }
  if (handler) (*handler)(s);
}

void IceTransport::setTransportState(TransportState s) {
  std::shared_ptr<const state_handler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TransportState prev = state_.load();
    if (closed_ || prev == s || prev == TransportState::kFailed) return;
    state_.store(s);
    handler = stateHandler_;
  }
  if (handler) (*handler)(s);
}

}  // namespace webrtc::transport
