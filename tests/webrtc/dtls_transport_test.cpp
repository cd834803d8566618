#include "internal/webrtc/transport/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "internal/base/channel.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"
#include "tests/webrtc/dtls_memory_link.hpp"

namespace webrtc::transport {
namespace {

using namespace std::chrono_literals;
using testing::MemoryEnd;

std::shared_ptr<const Certificate> newCert() {
  auto c = Certificate::Generate();
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.value();
}

struct Side {
  // Close first: once it returns no handler (which use this struct) runs.
  ~Side() {
    if (dtls) dtls->Close();
  }
  std::shared_ptr<MemoryEnd> link;
  std::shared_ptr<DtlsTransport> dtls;
  base::Channel<std::string> received{256};
  base::Signal connected, failed, closed;
};

std::unique_ptr<Side> makeSide(std::shared_ptr<MemoryEnd> link, DtlsRole role, std::shared_ptr<const Certificate> mine,
                               const std::string& theirFingerprint) {
  auto s = std::make_unique<Side>();
  s->link = std::move(link);
  DtlsConfig cfg;
  cfg.role = role;
  cfg.certificate = std::move(mine);
  cfg.remoteFingerprint = theirFingerprint;
  auto made = DtlsTransport::Create(s->link, cfg);
  EXPECT_TRUE(made.ok()) << made.error().Message();
  s->dtls = made.value();
  Side* raw = s.get();
  s->dtls->SetReceiveHandler([raw](std::string_view p) { raw->received.TrySend(std::string(p)); });
  s->dtls->SetStateHandler([raw](TransportState st) {
    if (st == TransportState::kConnected) raw->connected.Raise();
    if (st == TransportState::kFailed) raw->failed.Raise();
    if (st == TransportState::kClosed) raw->closed.Raise();
  });
  return s;
}

struct Pair {
  std::unique_ptr<Side> client, server;
};

Pair makePair(const std::string& clientExpects = "", const std::string& serverExpects = "") {
  auto [l1, l2] = MemoryEnd::Pair();
  auto cc = newCert(), sc = newCert();
  Pair p;
  p.client = makeSide(l1, DtlsRole::kClient, cc, clientExpects.empty() ? sc->Fingerprint() : clientExpects);
  p.server = makeSide(l2, DtlsRole::kServer, sc, serverExpects.empty() ? cc->Fingerprint() : serverExpects);
  return p;
}

std::string receive(Side& s, std::chrono::nanoseconds within = 5s) {
  std::string out;
  if (s.received.Receive(out, base::Timer::After(within).Fired()) != base::RecvStatus::kOk) return "<nothing>";
  return out;
}

TEST(Certificate, FingerprintIsSha256InColonHex) {
  auto c = newCert();
  EXPECT_TRUE(std::regex_match(c->Fingerprint(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << c->Fingerprint();
  EXPECT_NE(c->Fingerprint(), newCert()->Fingerprint());
  auto shared = Certificate::Shared();
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value(), Certificate::Shared().value());
  EXPECT_TRUE(FingerprintsEqual(" ab:CD ", "AB:cd"));
  EXPECT_FALSE(FingerprintsEqual("", ""));
  EXPECT_FALSE(FingerprintsEqual("AB:CD", "AB:CE"));
  EXPECT_FALSE(CertificateFingerprint("md5", "x").ok());
  EXPECT_TRUE(CertificateFingerprint("SHA-1", "x").ok());
}

TEST(DtlsTransport, HandshakeRecordsBothWaysAndCloseNotify) {
  auto p = makePair();
  EXPECT_TRUE(p.client->dtls->Send("early"));  // nothing to send on before the handshake
  ASSERT_FALSE(p.server->dtls->Start());
  ASSERT_FALSE(p.client->dtls->Start());
  ASSERT_TRUE(p.client->connected.WaitFor(10s));
  ASSERT_TRUE(p.server->connected.WaitFor(10s));

  // Sizes around the record limits an SCTP packet can take.
  for (size_t size : {size_t(1), size_t(100), size_t(1163), size_t(4000)}) {
    std::string msg(size, 'x');
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(p.client->dtls->Send(msg));
    EXPECT_EQ(receive(*p.server), msg);
    ASSERT_FALSE(p.server->dtls->Send(msg + "!"));
    EXPECT_EQ(receive(*p.client), msg + "!");
  }

  p.client->dtls->Close();
  ASSERT_TRUE(p.server->closed.WaitFor(5s));  // the server saw close_notify
  EXPECT_EQ(p.server->dtls->State(), TransportState::kClosed);
  EXPECT_FALSE(p.client->closed.IsRaised());  // a local close reports nothing
  EXPECT_TRUE(p.client->dtls->Send("after close"));
  p.client->dtls->Close();
}

TEST(DtlsTransport, WrongFingerprintNeverConnects) {
  const std::string wrong = newCert()->Fingerprint();
  for (bool clientWrong : {true, false}) {
    SCOPED_TRACE(clientWrong ? "client pins a wrong fingerprint" : "server pins a wrong fingerprint");
    auto p = clientWrong ? makePair(wrong, "") : makePair("", wrong);
    ASSERT_FALSE(p.server->dtls->Start());
    ASSERT_FALSE(p.client->dtls->Start());
    // The side that checks fails at once; the alert it sends fails the other.
    ASSERT_TRUE(p.client->failed.WaitFor(10s));
    ASSERT_TRUE(p.server->failed.WaitFor(10s));
    EXPECT_FALSE(p.client->connected.IsRaised());
    EXPECT_FALSE(p.server->connected.IsRaised());
    EXPECT_TRUE(p.client->dtls->Send("x"));
    EXPECT_FALSE((clientWrong ? p.client : p.server)->dtls->FailureReason().empty());
  }
}

TEST(DtlsTransport, RetransmitsLostFlights) {
  // Lose the first two datagrams in each direction: the ClientHello, and the
  // server's first flight, must be sent again by the retransmission timer.
  auto dropC = std::make_shared<std::atomic<int>>(2), dropS = std::make_shared<std::atomic<int>>(2);
  auto p = makePair();
  p.client->link->SetFilter([dropC](std::string&) { return dropC->fetch_sub(1) <= 0; });
  p.server->link->SetFilter([dropS](std::string&) { return dropS->fetch_sub(1) <= 0; });
  ASSERT_FALSE(p.server->dtls->Start());
  ASSERT_FALSE(p.client->dtls->Start());
  ASSERT_TRUE(p.client->connected.WaitFor(30s));
  ASSERT_TRUE(p.server->connected.WaitFor(30s));
  ASSERT_FALSE(p.client->dtls->Send("after loss"));
  EXPECT_EQ(receive(*p.server), "after loss");
}

TEST(DtlsTransport, IgnoresPacketsThatAreNotDtlsAndGarbageRecords) {
  auto p = makePair();
  ASSERT_FALSE(p.server->dtls->Start());
  ASSERT_FALSE(p.client->dtls->Start());
  ASSERT_TRUE(p.server->connected.WaitFor(10s));
  ASSERT_TRUE(p.client->connected.WaitFor(10s));
  // STUN- and RTP-looking datagrams (RFC 7983) and a forged application record.
  ASSERT_FALSE(p.client->link->Send(std::string("\x00\x01\x00\x00", 4)));
  ASSERT_FALSE(p.client->link->Send(std::string("\x80\x60\x00\x01", 4)));
  std::string forged("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x09\x00\x30", 13);
  forged += std::string(0x30, 'z');  // long enough for a nonce and a tag, but not authentic
  ASSERT_FALSE(p.client->link->Send(forged));
  ASSERT_FALSE(p.client->link->Send(std::string("\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x0a\x00\x03xyz", 16)));
  ASSERT_FALSE(p.client->link->Send(std::string()));
  ASSERT_FALSE(p.client->dtls->Send("still fine"));
  EXPECT_EQ(receive(*p.server), "still fine");
  EXPECT_EQ(p.server->dtls->State(), TransportState::kConnected) << p.server->dtls->FailureReason();
}

TEST(DtlsTransport, DestroyedMidHandshakeWithTimersArmed) {
  for (int i = 0; i < 10; ++i) {
    auto p = makePair();
    p.server->link->SetFilter([](std::string&) { return false; });  // the client keeps retransmitting
    ASSERT_FALSE(p.client->dtls->Start());
    ASSERT_FALSE(p.server->dtls->Start());
    if (i % 2) base::SleepFor(std::chrono::milliseconds(20 * i), base::Signal::Never());
    p.client->dtls.reset();
    p.server->dtls.reset();
  }
}

}  // namespace
}  // namespace webrtc::transport
