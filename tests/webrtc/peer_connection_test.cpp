// Two full stacks (ICE, DTLS, SCTP, data channels) in one process over
// 127.0.0.1, with the address filter injected so loopback passes.
#include "internal/webrtc/transport/peer_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"

namespace webrtc::transport {
namespace {

using namespace std::chrono_literals;

bool loopbackOnly(std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; }

struct Message {
  std::string data;
  bool isString;
};

// What a data channel delivered, and when it opened and closed.
struct Probe {
  base::Channel<Message> messages{1024};
  base::Signal opened, closed;

  DataChannelHandlers Handlers() {
    DataChannelHandlers h;
    h.on_open = [this] { opened.Raise(); };
    h.on_close = [this] { closed.Raise(); };
    h.on_message = [this](std::string d, bool s) { messages.TrySend(Message{std::move(d), s}); };
    return h;
  }
  Message Next(std::chrono::nanoseconds within = 10s) {
    Message m{"<nothing>", false};
    messages.Receive(m, base::Timer::After(within).Fired());
    return m;
  }
};

struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::vector<PeerConnectionState> states;  // guarded by mu
  base::Signal connected, failed, closed, gathered;
  base::Channel<std::shared_ptr<DataChannel>> remoteChannels{8};
  // Candidates that came before the remote description, as a signaling
  // channel would hold them back; guarded by mu.
  std::vector<sdp::IceCandidateInit> early;
  bool remoteSet = false;

  void AddCandidate(const sdp::IceCandidateInit& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!remoteSet) {
        early.push_back(c);
        return;
      }
    }
    auto err = pc->AddIceCandidate(c);
    EXPECT_FALSE(err) << err.Message();
  }
  base::Error SetRemote(const sdp::SessionDescriptionInit& d) {
    if (auto err = pc->SetRemoteDescription(d)) return err;
    std::vector<sdp::IceCandidateInit> pending;
    {
      std::lock_guard<std::mutex> lock(mu);
      remoteSet = true;
      pending.swap(early);
    }
    for (const auto& c : pending) {
      auto err = pc->AddIceCandidate(c);
      EXPECT_FALSE(err) << err.Message();
    }
    return base::Error();
  }

  explicit Peer(std::shared_ptr<const Certificate> cert = nullptr) {
    PeerConnectionConfig cfg;
    cfg.addressFilter = loopbackOnly;
    cfg.certificate = std::move(cert);
    auto made = PeerConnection::Create(cfg);
    EXPECT_TRUE(made.ok());
    pc = made.value();
    pc->OnConnectionStateChange([this](PeerConnectionState s) {
      {
        std::lock_guard<std::mutex> lock(mu);
        states.push_back(s);
      }
      if (s == PeerConnectionState::kConnected) connected.Raise();
      if (s == PeerConnectionState::kFailed) failed.Raise();
      if (s == PeerConnectionState::kClosed) closed.Raise();
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) { remoteChannels.TrySend(ch); });
  }
  ~Peer() {
    pc->OnIceCandidate(nullptr);
    pc->Close();
  }
};

// Candidates of one side go to the other as they come (trickle).
void trickle(Peer& from, Peer& to) {
  from.pc->OnIceCandidate([&to, &from](const std::optional<sdp::IceCandidateInit>& c) {
    if (!c) {
      from.gathered.Raise();
      return;
    }
    to.AddCandidate(*c);
  });
}

// Offer/answer with trickle: the answer goes out before gathering finishes.
void negotiate(Peer& offerer, Peer& answerer) {
  trickle(offerer, answerer);
  trickle(answerer, offerer);
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  ASSERT_FALSE(offerer.pc->SetLocalDescription(offer.value()));
  ASSERT_FALSE(answerer.SetRemote(offer.value()));
  auto answer = answerer.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_NE(answer->sdp.find("a=setup:active"), std::string::npos);
  ASSERT_FALSE(answerer.pc->SetLocalDescription(answer.value()));
  ASSERT_FALSE(offerer.SetRemote(answer.value()));
}

TEST(PeerConnection, OfferAnswerTrickleAndMessagesBothWays) {
  Probe pa, pb;  // made first so that they outlive the peers' handlers
  Peer a, b;
  auto ch = a.pc->CreateDataChannel("terminal");  // before the offer: opened once the association is up
  ASSERT_TRUE(ch.ok());
  ch.value()->SetHandlers(pa.Handlers());
  negotiate(a, b);
  ASSERT_TRUE(a.connected.WaitFor(20s));
  ASSERT_TRUE(b.connected.WaitFor(20s));
  ASSERT_TRUE(pa.opened.WaitFor(20s));

  std::shared_ptr<DataChannel> remote;
  ASSERT_EQ(b.remoteChannels.Receive(remote, base::Timer::After(10s).Fired()), base::RecvStatus::kOk);
  EXPECT_EQ(remote->Label(), "terminal");
  EXPECT_EQ(remote->ReadyState(), DataChannelState::kOpen);
  remote->SetHandlers(pb.Handlers());
  EXPECT_TRUE(pb.opened.IsRaised());  // on_open of an already open channel runs when set

  auto pair = a.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_NE(pair->local.find("127.0.0.1"), std::string::npos);

  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  const std::string utf8 = "héllo wörld ✓ 終端 🚀";
  ASSERT_FALSE(ch.value()->SendText(utf8));
  ASSERT_FALSE(ch.value()->SendBinary(big));
  ASSERT_FALSE(ch.value()->SendText(""));
  auto m1 = pb.Next(), m2 = pb.Next(), m3 = pb.Next();
  EXPECT_EQ(m1.data, utf8);
  EXPECT_TRUE(m1.isString);
  EXPECT_EQ(m2.data.size(), big.size());
  EXPECT_TRUE(m2.data == big);
  EXPECT_FALSE(m2.isString);
  EXPECT_EQ(m3.data, "");
  EXPECT_TRUE(m3.isString);

  ASSERT_FALSE(remote->SendBinary(big));
  ASSERT_FALSE(remote->SendText(utf8));
  auto r1 = pa.Next(), r2 = pa.Next();
  EXPECT_TRUE(r1.data == big);
  EXPECT_EQ(r2.data, utf8);

  // The local description now lists what was gathered.
  auto local = b.pc->LocalDescription();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->type, sdp::SdpType::kAnswer);
  EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos);

  // Closing the channel from one side closes it on both.
  remote->Close();
  ASSERT_TRUE(pb.closed.WaitFor(10s));
  ASSERT_TRUE(pa.closed.WaitFor(10s));
}

TEST(PeerConnection, CloseFromEitherSideEndsTheOther) {
  for (bool closeOfferer : {true, false}) {
    SCOPED_TRACE(closeOfferer ? "offerer closes" : "answerer closes");
    Probe pa, pb;  // made first so that they outlive the peers' handlers
    Peer a, b;
    auto ch = a.pc->CreateDataChannel("terminal");
    ASSERT_TRUE(ch.ok());
    ch.value()->SetHandlers(pa.Handlers());
    negotiate(a, b);
    ASSERT_TRUE(pa.opened.WaitFor(20s));
    std::shared_ptr<DataChannel> remote;
    ASSERT_EQ(b.remoteChannels.Receive(remote, base::Timer::After(10s).Fired()), base::RecvStatus::kOk);
    remote->SetHandlers(pb.Handlers());

    Peer& closer = closeOfferer ? a : b;
    Peer& other = closeOfferer ? b : a;
    ASSERT_FALSE(closer.pc->Close());
    ASSERT_FALSE(closer.pc->Close());
    ASSERT_TRUE(closer.closed.WaitFor(5s));
    EXPECT_EQ(closer.pc->IceState(), IceConnectionState::kClosed);
    // The other side learns it from SCTP or DTLS, not from ICE's slow timeout.
    ASSERT_TRUE(pa.closed.WaitFor(10s));
    ASSERT_TRUE(pb.closed.WaitFor(10s));
    ASSERT_TRUE(base::WaitAny({other.closed, other.failed}, base::Clock::now() + 10s) >= 0);
  }
}

// A channel that has closed is freed at once (label, buffers, handlers) once
// the application has let go of it, not kept until the connection ends:
// otherwise an app opening and closing channels grows the peer without bound.
TEST(PeerConnection, AClosedChannelIsReleasedAtOnce) {
  Probe pa, pb;  // made first so that they outlive the peers' handlers
  Peer a, b;
  auto anchor = a.pc->CreateDataChannel("terminal");
  ASSERT_TRUE(anchor.ok());
  anchor.value()->SetHandlers(pa.Handlers());
  negotiate(a, b);
  ASSERT_TRUE(pa.opened.WaitFor(20s));
  std::shared_ptr<DataChannel> anchorRemote;
  ASSERT_EQ(b.remoteChannels.Receive(anchorRemote, base::Timer::After(10s).Fired()), base::RecvStatus::kOk);

  for (bool openerCloses : {true, false}) {
    SCOPED_TRACE(openerCloses ? "opener closes" : "acceptor closes");
    std::weak_ptr<DataChannel> local, remote;
    {
      auto made = a.pc->CreateDataChannel(std::string(60 * 1024, 'L'));
      ASSERT_TRUE(made.ok());
      ASSERT_TRUE(made.value()->Opened().WaitFor(10s));
      std::shared_ptr<DataChannel> got;
      ASSERT_EQ(b.remoteChannels.Receive(got, base::Timer::After(10s).Fired()), base::RecvStatus::kOk);
      local = made.value();
      remote = got;
      (openerCloses ? made.value() : got)->Close();
    }
    auto until = base::Clock::now() + 10s;
    while ((!local.expired() || !remote.expired()) && base::Clock::now() < until) {
      base::SleepFor(10ms, base::Signal::Never());
    }
    EXPECT_TRUE(local.expired());
    EXPECT_TRUE(remote.expired());
  }
  // The connection and its other channel carry on.
  anchorRemote->SetHandlers(pb.Handlers());
  ASSERT_FALSE(anchor.value()->SendText("still here"));
  EXPECT_EQ(pb.Next().data, "still here");
}

// A channel asked for before the answer is handed out unbound; closed then,
// it closes at once (on_close once) and is never opened: the remote sees only
// the channel asked for after it, and the same handle is the one that opens.
TEST(PeerConnection, AChannelClosedBeforeTheAnswerIsNeverOpened) {
  Probe pa, pearly;  // made first so that they outlive the peers' handlers
  Peer a, b;
  auto early = a.pc->CreateDataChannel("early");
  ASSERT_TRUE(early.ok());
  early.value()->SetHandlers(pearly.Handlers());
  EXPECT_EQ(early.value()->StreamId(), -1);
  early.value()->Close();
  EXPECT_TRUE(pearly.closed.IsRaised());
  EXPECT_EQ(early.value()->ReadyState(), DataChannelState::kClosed);
  auto kept = a.pc->CreateDataChannel("kept");
  ASSERT_TRUE(kept.ok());
  kept.value()->SetHandlers(pa.Handlers());
  negotiate(a, b);
  ASSERT_TRUE(pa.opened.WaitFor(20s));
  EXPECT_GE(kept.value()->StreamId(), 0);
  std::shared_ptr<DataChannel> remote;
  ASSERT_EQ(b.remoteChannels.Receive(remote, base::Timer::After(10s).Fired()), base::RecvStatus::kOk);
  EXPECT_EQ(remote->Label(), "kept");
  EXPECT_EQ(remote->StreamId(), kept.value()->StreamId());
  EXPECT_EQ(early.value()->StreamId(), -1);
  EXPECT_FALSE(pearly.opened.IsRaised());
  EXPECT_FALSE(b.remoteChannels.TryReceive());
}

TEST(PeerConnection, WrongFingerprintNeverConnects) {
  Peer a, b;
  trickle(a, b);
  trickle(b, a);
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(a.pc->SetLocalDescription(offer.value()));
  // Swap the offer's fingerprint for another certificate's.
  auto other = Certificate::Generate();
  ASSERT_TRUE(other.ok());
  auto own = Certificate::Shared();
  std::string forged = offer->sdp;
  auto pos = forged.find(own.value()->Fingerprint());
  ASSERT_NE(pos, std::string::npos);
  forged.replace(pos, own.value()->Fingerprint().size(), other.value()->Fingerprint());
  ASSERT_FALSE(b.SetRemote({sdp::SdpType::kOffer, forged}));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(b.pc->SetLocalDescription(answer.value()));
  ASSERT_FALSE(a.SetRemote(answer.value()));
  ASSERT_TRUE(b.failed.WaitFor(20s));
  ASSERT_TRUE(a.failed.WaitFor(20s));
  EXPECT_FALSE(a.connected.IsRaised());
  EXPECT_FALSE(b.connected.IsRaised());
}

TEST(PeerConnection, DescriptionErrors) {
  Peer a, b;
  EXPECT_TRUE(a.pc->CreateAnswer().error());                              // no offer
  EXPECT_TRUE(a.pc->SetLocalDescription({sdp::SdpType::kAnswer, ""}));  // nothing to answer
  EXPECT_TRUE(a.pc->SetRemoteDescription({sdp::SdpType::kOffer, "v=0\r\n"}));
  EXPECT_TRUE(a.pc->AddIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt}));
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  EXPECT_TRUE(a.pc->SetRemoteDescription({sdp::SdpType::kAnswer, offer->sdp}));  // no local offer yet
  ASSERT_FALSE(a.pc->SetLocalDescription(offer.value()));
  ASSERT_FALSE(b.pc->SetRemoteDescription(offer.value()));
  // A repeated offer of the same session is fine; a different session is not.
  ASSERT_FALSE(b.pc->SetRemoteDescription(offer.value()));
  Peer c;
  auto foreign = c.pc->CreateOffer();
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(b.pc->SetRemoteDescription(foreign.value()));
  // Trickled candidates: wrong mid, malformed, stale ufrag (skipped), end of candidates.
  EXPECT_TRUE(b.pc->AddIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "7", std::nullopt, std::nullopt}));
  EXPECT_TRUE(b.pc->AddIceCandidate({"candidate:garbage", "0", 0, std::nullopt}));
  EXPECT_FALSE(b.pc->AddIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::string("old")}));
  EXPECT_FALSE(b.pc->AddIceCandidate({"", "0", 0, std::nullopt}));
  ASSERT_FALSE(b.pc->Close());
  EXPECT_TRUE(b.pc->CreateAnswer().error());
  EXPECT_TRUE(b.pc->CreateDataChannel("x").error());
}

}  // namespace
}  // namespace webrtc::transport
