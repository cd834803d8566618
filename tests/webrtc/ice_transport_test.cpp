// Two libnice agents in one process on 127.0.0.1 (the address filter is
// injected so loopback passes), exchanging credentials and trickled candidates.
#include "internal/webrtc/transport/ice_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"

namespace webrtc::transport {
namespace {

using namespace std::chrono_literals;

bool loopbackOnly(std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; }

struct Endpoint {
  // Close first: once it returns no handler (which use this struct) runs.
  ~Endpoint() {
    if (ice) ice->Close();
  }
  std::shared_ptr<IceTransport> ice;
  base::Channel<std::string> received{64};
  base::Signal connected;
  base::Signal failed;
};

std::unique_ptr<Endpoint> makeEndpoint(bool controlling, AddressFilter filter = loopbackOnly) {
  auto ep = std::make_unique<Endpoint>();
  IceConfig cfg;
  cfg.controlling = controlling;
  cfg.addressFilter = std::move(filter);
  auto made = IceTransport::Create(cfg);
  EXPECT_TRUE(made.ok()) << made.error().Message();
  ep->ice = made.value();
  auto* raw = ep.get();
  ep->ice->SetReceiveHandler([raw](std::string_view p) { raw->received.TrySend(std::string(p)); });
  ep->ice->SetStateHandler([raw](TransportState s) {
    if (s == TransportState::kConnected) raw->connected.Raise();
    if (s == TransportState::kFailed) raw->failed.Raise();
  });
  return ep;
}

// Wires a's candidates to b as they are gathered (trickle), and the credentials both ways.
void trickle(Endpoint& from, Endpoint& to) {
  std::weak_ptr<IceTransport> target = to.ice;
  from.ice->SetCandidateHandler([target](const std::string& c) {
    auto t = target.lock();
    if (!t) return;
    if (c.empty()) {
      t->SetRemoteGatheringDone();
      return;
    }
    EXPECT_FALSE(t->AddRemoteCandidate(c)) << c;
  });
}

TEST(IceTransport, ConnectsOverLoopbackAndCarriesPacketsBothWays) {
  auto a = makeEndpoint(true);
  auto b = makeEndpoint(false);
  ASSERT_FALSE(a->ice->LocalUfrag().empty());
  ASSERT_NE(a->ice->LocalUfrag(), b->ice->LocalUfrag());
  ASSERT_FALSE(a->ice->SetRemoteCredentials(b->ice->LocalUfrag(), b->ice->LocalPassword()));
  ASSERT_FALSE(b->ice->SetRemoteCredentials(a->ice->LocalUfrag(), a->ice->LocalPassword()));
  trickle(*a, *b);
  trickle(*b, *a);
  ASSERT_FALSE(a->ice->StartGathering());
  ASSERT_FALSE(b->ice->StartGathering());
  ASSERT_TRUE(a->ice->GatheringDone().WaitFor(10s));
  auto cands = a->ice->LocalCandidates();
  ASSERT_FALSE(cands.empty());
  for (const auto& c : cands) {
    EXPECT_EQ(c.rfind("candidate:", 0), 0u) << c;
    EXPECT_NE(c.find(" udp "), std::string::npos) << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }

  ASSERT_TRUE(a->connected.WaitFor(20s));
  ASSERT_TRUE(b->connected.WaitFor(20s));
  auto pair = a->ice->SelectedCandidatePair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_NE(pair->local.find("127.0.0.1"), std::string::npos) << pair->local;

  // DTLS-like first bytes; both directions, repeated because UDP may drop.
  std::string ab = "\x16 from a", ba = "\x17 from b";
  std::optional<std::string> gotB, gotA;
  for (int i = 0; i < 50 && (!gotA || !gotB); ++i) {
    if (!gotB) {
      EXPECT_FALSE(a->ice->Send(ab));
    }
    if (!gotA) {
      EXPECT_FALSE(b->ice->Send(ba));
    }
    std::string p;
    if (!gotB && b->received.Receive(p, base::Timer::After(100ms).Fired()) == base::RecvStatus::kOk) gotB = p;
    if (!gotA && a->received.Receive(p, base::Timer::After(100ms).Fired()) == base::RecvStatus::kOk) gotA = p;
  }
  EXPECT_EQ(gotB.value_or(""), ab);
  EXPECT_EQ(gotA.value_or(""), ba);

  a->ice->Close();
  a->ice->Close();  // twice is harmless
  EXPECT_EQ(a->ice->State(), TransportState::kClosed);
  EXPECT_TRUE(a->ice->Send("x"));
}

TEST(IceTransport, NoAddressPassesTheFilterGathersNothingAndCompletes) {
  auto a = makeEndpoint(false, [](std::span<const uint8_t>) { return false; });
  std::vector<std::string> seen;
  std::mutex mu;
  a->ice->SetCandidateHandler([&](const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(c);
  });
  ASSERT_FALSE(a->ice->StartGathering());
  ASSERT_TRUE(a->ice->GatheringDone().WaitFor(5s));
  EXPECT_TRUE(a->ice->LocalCandidates().empty());
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "");  // only the end-of-gathering mark
}

TEST(IceTransport, RemoteCandidateTable) {
  auto a = makeEndpoint(false);
  struct Case {
    const char* candidate;
    bool ok;
  } cases[] = {
      {"candidate:1 1 udp 2122260223 198.19.1.2 50000 typ host generation 0 ufrag abcd network-id 1", true},
      {"a=candidate:1 1 UDP 2122260223 198.19.1.2 50001 typ host", true},
      {"candidate:2 1 udp 1686052607 203.0.113.9 40000 typ srflx raddr 198.19.1.2 rport 50000", true},
      // Skipped, with success: a browser's TCP and mDNS candidates and a second component.
      {"candidate:3 1 tcp 1518280447 198.19.1.2 9 typ host tcptype active generation 0", true},
      {"candidate:4 1 udp 2122260223 0f2b8c1e-7d3a-4b8e-9c51-3f1e2a4b5c6d.local 50002 typ host", true},
      {"candidate:5 2 udp 2122260222 198.19.1.2 50003 typ host", true},
      // Malformed.
      {"", false},
      {"candidate:", false},
      {"candidate:1 1 udp 1 198.19.1.2 50000 host", false},
      {"not a candidate", false},
      {"candidate:1 1 udp 2122260223 not-an-ip 50000 typ host", false},
  };
  for (const auto& c : cases) {
    auto err = a->ice->AddRemoteCandidate(c.candidate);
    EXPECT_EQ(!err, c.ok) << c.candidate << " -> " << err.Message();
  }
}

TEST(IceTransport, ClosingUnderTrafficLeavesNoCallbacksBehind) {
  for (int round = 0; round < 5; ++round) {
    auto a = makeEndpoint(true);
    auto b = makeEndpoint(false);
    ASSERT_FALSE(a->ice->SetRemoteCredentials(b->ice->LocalUfrag(), b->ice->LocalPassword()));
    ASSERT_FALSE(b->ice->SetRemoteCredentials(a->ice->LocalUfrag(), a->ice->LocalPassword()));
    trickle(*a, *b);
    trickle(*b, *a);
    ASSERT_FALSE(a->ice->StartGathering());
    ASSERT_FALSE(b->ice->StartGathering());
    if (round % 2 == 0) {
      ASSERT_TRUE(a->connected.WaitFor(20s));
    }
    // Dropping the last reference from the test thread while the agents may
    // still be checking or sending must not leave a callback on a freed object.
    a.reset();
    b.reset();
  }
}

}  // namespace
}  // namespace webrtc::transport
