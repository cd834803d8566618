// Data channels (RFC 8831, RFC 8832) between two SCTP transports over an
// in-memory packet network: opening from either side, payload kinds, order
// over a lossy link, reliability options, and closing.
#include "internal/webrtc/transport/data_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/webrtc/sctp_test_network.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sctptest;
using webrtc::transport::DataChannelInit;
using webrtc::transport::DataChannelState;

constexpr auto kWait = 20s;

// A channel opened by one side and accepted by the other.
struct OpenChannel {
  std::shared_ptr<DataChannel> local;
  std::shared_ptr<Probe> localProbe;
  std::shared_ptr<DataChannel> remote;
  std::shared_ptr<Probe> remoteProbe;
};

OpenChannel Open(Peer& opener, Peer& acceptor, const std::string& label, DataChannelInit init = {}) {
  OpenChannel c;
  std::tie(c.local, c.localProbe) = opener.Open(label, init);
  if (!c.local) return {};
  std::tie(c.remote, c.remoteProbe) = acceptor.NextIncoming(kWait);
  if (!c.remote || !c.localProbe->opened.WaitFor(kWait) || !c.remoteProbe->opened.WaitFor(kWait)) return {};
  return c;
}

TEST(DataChannelTest, EitherSideOpensWithItsOwnStreamParity) {
  for (bool clientOpens : {true, false}) {
    SCOPED_TRACE(clientOpens ? "DTLS client opens" : "DTLS server opens");
    PacketNetwork net;
    Pair p = MakePair(net);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    Peer& opener = clientOpens ? *p.a : *p.b;
    Peer& acceptor = clientOpens ? *p.b : *p.a;

    DataChannelInit init;
    init.protocol = "chat";
    // Two channels, so that the id choice is seen to step by two.
    OpenChannel first = Open(opener, acceptor, "terminal", init);
    ASSERT_TRUE(first.local);
    OpenChannel second = Open(opener, acceptor, "second");
    ASSERT_TRUE(second.local);

    // RFC 8832 section 6: the DTLS client uses even ids, the server odd ones.
    const uint16_t parity = clientOpens ? 0 : 1;
    EXPECT_EQ(first.local->StreamId() % 2, parity);
    EXPECT_EQ(second.local->StreamId(), first.local->StreamId() + 2);
    EXPECT_EQ(first.remote->StreamId(), first.local->StreamId());
    EXPECT_EQ(first.remote->Label(), "terminal");
    EXPECT_EQ(first.remote->Protocol(), "chat");
    EXPECT_EQ(second.remote->Label(), "second");
    EXPECT_TRUE(first.remote->Ordered());
    EXPECT_FALSE(first.remote->MaxRetransmits());
    EXPECT_EQ(first.local->ReadyState(), DataChannelState::kOpen);
    EXPECT_EQ(first.remote->ReadyState(), DataChannelState::kOpen);

    ASSERT_FALSE(first.local->SendText("from the opener"));
    ASSERT_FALSE(first.remote->SendText("from the acceptor"));
    ASSERT_FALSE(second.local->SendText("on the second"));
    auto a = first.remoteProbe->Next(kWait);
    auto b = first.localProbe->Next(kWait);
    auto c = second.remoteProbe->Next(kWait);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->data, "from the opener");
    EXPECT_EQ(b->data, "from the acceptor");
    EXPECT_EQ(c->data, "on the second");
  }
}

TEST(DataChannelTest, PayloadsArriveIntactBothWays) {
  struct Case {
    const char* name;
    std::string data;
    bool text;
  };
  std::string utf8 = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC";
  std::string bigText;
  while (bigText.size() < 200 * 1024) bigText += utf8 + "\n";
  std::string withNul("a\0b\0\0c", 6);
  const Case cases[] = {
      {"utf-8 text", utf8, true},
      {"binary with NULs", withNul, false},
      {"empty text", "", true},
      {"empty binary", "", false},
      {"one NUL byte as binary", std::string(1, '\0'), false},
      {"200 KB binary", Payload(200 * 1024, 11), false},
      {"200 KB text", bigText, true},
  };
  PacketNetwork net;
  SctpConfig config;
  config.remoteMaxMessageSize = 262144;  // what browsers announce
  Pair p = MakePair(net, config);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  OpenChannel c = Open(*p.a, *p.b, "payloads");
  ASSERT_TRUE(c.local);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool forward : {true, false}) {
      auto& from = forward ? c.local : c.remote;
      auto& to = forward ? c.remoteProbe : c.localProbe;
      ASSERT_FALSE(tc.text ? from->SendText(tc.data) : from->SendBinary(tc.data));
      auto got = to->Next(kWait);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->isString, tc.text);
      EXPECT_EQ(got->data.size(), tc.data.size());
      EXPECT_TRUE(got->data == tc.data);
    }
  }
}

// Many messages of many sizes, both ways at once, over a link that loses and
// reorders packets: SCTP repairs both, the channel keeps the order.
TEST(DataChannelTest, ManyMessagesStayInOrderOverALossyLink) {
  PacketNetwork net;
  LinkOptions link;
  link.lossRate = 0.05;
  link.reorderRate = 0.05;
  link.seed = 42;
  Pair p = MakePair(net, {}, link);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  OpenChannel c = Open(*p.a, *p.b, "order");
  ASSERT_TRUE(c.local);

  constexpr int kMessages = 400;
  auto message = [](int i) {
    std::string m = "#" + std::to_string(i) + ":";
    return m + Payload(static_cast<size_t>(i * 37 % 3000), static_cast<uint32_t>(i));
  };
  for (int i = 0; i < kMessages; i++) {
    ASSERT_FALSE(c.local->SendBinary(message(i)));
    ASSERT_FALSE(c.remote->SendText("back " + std::to_string(i)));
  }
  for (int i = 0; i < kMessages; i++) {
    auto got = c.remoteProbe->Next(kWait);
    ASSERT_TRUE(got) << "message " << i;
    ASSERT_TRUE(got->data == message(i)) << "message " << i;
    auto back = c.localProbe->Next(kWait);
    ASSERT_TRUE(back) << "reply " << i;
    ASSERT_EQ(back->data, "back " + std::to_string(i));
  }
}

// The reliability an opener asks for reaches the other end (RFC 8832 section 5.1).
TEST(DataChannelTest, ReliabilityOptionsReachTheRemote) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));

  DataChannelInit rexmit;
  rexmit.ordered = false;
  rexmit.maxRetransmits = 0;
  OpenChannel c1 = Open(*p.a, *p.b, "unordered-rexmit", rexmit);
  ASSERT_TRUE(c1.local);
  EXPECT_FALSE(c1.remote->Ordered());
  EXPECT_EQ(c1.remote->MaxRetransmits(), std::optional<uint16_t>(0));
  EXPECT_FALSE(c1.remote->MaxPacketLifeTimeMs());

  DataChannelInit timed;
  timed.maxPacketLifeTimeMs = 1500;
  OpenChannel c2 = Open(*p.b, *p.a, "ordered-timed", timed);
  ASSERT_TRUE(c2.local);
  EXPECT_TRUE(c2.remote->Ordered());
  EXPECT_EQ(c2.remote->MaxPacketLifeTimeMs(), std::optional<uint32_t>(1500));

  // Over a lossless link nothing is given up; unordered may come in any order.
  std::set<std::string> sent;
  for (int i = 0; i < 50; i++) {
    sent.insert("u" + std::to_string(i));
    ASSERT_FALSE(c1.local->SendText("u" + std::to_string(i)));
    ASSERT_FALSE(c2.remote->SendText("t" + std::to_string(i)));  // the acceptor uses the opener's options
  }
  std::set<std::string> got;
  for (int i = 0; i < 50; i++) {
    auto m = c1.remoteProbe->Next(kWait);
    ASSERT_TRUE(m);
    got.insert(m->data);
    auto t = c2.localProbe->Next(kWait);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->data, "t" + std::to_string(i));
  }
  EXPECT_EQ(got, sent);

  DataChannelInit both;
  both.maxRetransmits = 1;
  both.maxPacketLifeTimeMs = 10;
  EXPECT_FALSE(p.a->sctp->CreateDataChannel("bad", both).ok());
}

// Closing resets the outgoing stream; the remote answers in kind and both
// ends see on_close once (RFC 8831 section 6.7). What was sent before the
// close arrives before it; the stream id is free again afterwards.
TEST(DataChannelTest, CloseFromEitherSideClosesBothEnds) {
  for (bool openerCloses : {true, false}) {
    SCOPED_TRACE(openerCloses ? "opener closes" : "acceptor closes");
    PacketNetwork net;
    Pair p = MakePair(net);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    OpenChannel c = Open(*p.a, *p.b, "terminal");
    ASSERT_TRUE(c.local);
    OpenChannel bystander = Open(*p.a, *p.b, "bystander");
    ASSERT_TRUE(bystander.local);

    auto& closer = openerCloses ? c.local : c.remote;
    auto& closerProbe = openerCloses ? c.localProbe : c.remoteProbe;
    auto& other = openerCloses ? c.remote : c.local;
    auto& otherProbe = openerCloses ? c.remoteProbe : c.localProbe;

    const std::string tail = Payload(60 * 1024, 5);  // within the default remote limit
    ASSERT_FALSE(closer->SendBinary(tail));
    closer->Close();
    closer->Close();
    EXPECT_NE(closer->ReadyState(), DataChannelState::kOpen);
    EXPECT_TRUE(closer->SendText("after close"));

    auto got = otherProbe->Next(kWait);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->data == tail);
    ASSERT_TRUE(otherProbe->closed.WaitFor(kWait));
    ASSERT_TRUE(closerProbe->closed.WaitFor(kWait));
    EXPECT_EQ(closer->ReadyState(), DataChannelState::kClosed);
    EXPECT_EQ(other->ReadyState(), DataChannelState::kClosed);
    EXPECT_TRUE(other->SendText("after close"));

    // The other channel and the association carry on.
    ASSERT_FALSE(bystander.local->SendText("still here"));
    auto still = bystander.remoteProbe->Next(kWait);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->data, "still here");
    EXPECT_EQ(p.a->sctp->State(), TransportState::kConnected);

    // The id is reused by the next channel of the same side.
    OpenChannel again = Open(*p.a, *p.b, "again");
    ASSERT_TRUE(again.local);
    EXPECT_EQ(again.local->StreamId(), c.local->StreamId());
    ASSERT_FALSE(again.local->SendText("new channel"));
    auto fresh = again.remoteProbe->Next(kWait);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->data, "new channel");

    p.a->sctp->Close();
    p.b->sctp->Close();
    EXPECT_EQ(closerProbe->closeCount.load(), 1);
    EXPECT_EQ(otherProbe->closeCount.load(), 1);
  }
}

// RFC 8832 section 6: an OPEN on a stream id of the wrong parity is refused
// with a stream reset and no ACK; the opener sees an error and the close.
// Both ends claiming the DTLS client role makes the opener pick such an id.
TEST(DataChannelTest, OpenOnTheWrongParityIsRefused) {
  PacketNetwork net;
  SctpConfig client;
  client.dtlsClient = true;
  Pair p;
  auto [la, lb] = net.CreateLink();
  p.a = MakePeer(la, client);
  p.b = MakePeer(lb, client);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [ch, probe] = p.a->Open("wrong parity");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(probe->closed.WaitFor(kWait));
  EXPECT_TRUE(probe->errored.IsRaised());
  EXPECT_FALSE(probe->opened.IsRaised());
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kClosed);
  EXPECT_FALSE(p.b->NextIncoming(100ms).first);
  EXPECT_EQ(p.a->sctp->State(), TransportState::kConnected);
}

// Once we close a channel, what the remote still sends on it is dropped, not
// handed to the handlers: a remote that keeps sending on a channel we closed
// (or never answers the reset) cannot make us hold its data.
TEST(DataChannelTest, MessagesArrivingAfterALocalCloseAreDropped) {
  PacketNetwork net;
  Pair p = MakePair(net, {}, {}, /*gateIncomingOnB=*/true);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [local, localProbe] = p.a->Open("flooded");
  ASSERT_TRUE(local);
  auto [remote, remoteProbe] = p.b->NextIncoming(kWait);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(localProbe->opened.WaitFor(kWait));
  const int kSent = 200;
  for (int i = 0; i < kSent; ++i) ASSERT_FALSE(local->SendText("m" + std::to_string(i)));
  // b's handler holds the first message; b reads on only while its delivery
  // queue has room, so most of the rest wait in SCTP when b closes.
  ASSERT_TRUE(remoteProbe->holding.WaitFor(kWait));
  remote->Close();
  ASSERT_TRUE(remoteProbe->closed.WaitFor(kWait));
  ASSERT_TRUE(localProbe->closed.WaitFor(kWait));
  // Delivered: the held message and what was queued for the handler before
  // the close (the queue holds 16), nothing read after it.
  EXPECT_LT(remoteProbe->messages.Size(), 32u);
}

// An association keeps a bounded number of channels: past the cap an OPEN is
// refused with a stream reset and a channel of our own cannot be made; a
// closed channel gives its place back at once, not when the association ends.
TEST(DataChannelTest, ChannelsPerAssociationAreCapped) {
  PacketNetwork net;
  auto [la, lb] = net.CreateLink();
  SctpConfig ca;
  ca.dtlsClient = true;
  ca.maxDataChannels = 4 * webrtc::transport::kSctpDefaultMaxDataChannels;  // the opener may go past b's cap
  SctpConfig cb;
  cb.dtlsClient = false;
  Pair p;
  p.a = MakePeer(la, ca);
  p.b = MakePeer(lb, cb);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  std::vector<OpenChannel> open;
  for (size_t i = 0; i < webrtc::transport::kSctpDefaultMaxDataChannels; ++i) {
    open.push_back(Open(*p.a, *p.b, "c" + std::to_string(i)));
    ASSERT_TRUE(open.back().local) << i;
  }

  auto [extra, probe] = p.a->Open("one too many");
  ASSERT_TRUE(extra);
  ASSERT_TRUE(probe->closed.WaitFor(kWait));
  EXPECT_TRUE(probe->errored.IsRaised());
  EXPECT_FALSE(probe->opened.IsRaised());
  EXPECT_FALSE(p.b->NextIncoming(100ms).first);
  EXPECT_FALSE(p.b->sctp->CreateDataChannel("one of b's own").ok());

  // Either side closing frees the place.
  open[3].remote->Close();
  ASSERT_TRUE(open[3].remoteProbe->closed.WaitFor(kWait));
  ASSERT_TRUE(open[3].localProbe->closed.WaitFor(kWait));
  OpenChannel again = Open(*p.a, *p.b, "in the freed place");
  ASSERT_TRUE(again.local);
  ASSERT_FALSE(again.local->SendText("fits"));
  auto got = again.remoteProbe->Next(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "fits");
  // The channels at the cap were never disturbed.
  ASSERT_FALSE(open[0].local->SendText("still open"));
  got = open[0].remoteProbe->Next(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "still open");
}

// A channel made before the association is up opens once it is; sending on a
// channel that is not open yet fails instead of queueing out of order.
TEST(DataChannelTest, ChannelCreatedBeforeTheAssociationOpensOnceUp) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_FALSE(p.b->sctp->Start());
  auto [ch, probe] = p.a->Open("early");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kConnecting);
  EXPECT_TRUE(ch->SendText("too early"));
  ASSERT_FALSE(p.a->sctp->Start());
  auto [remote, remoteProbe] = p.b->NextIncoming(kWait);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Label(), "early");
  ASSERT_TRUE(probe->opened.WaitFor(kWait));
  ASSERT_FALSE(ch->SendText("now"));
  auto got = remoteProbe->Next(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "now");
}

// A channel made unbound, as a peer connection hands one out before its
// association exists: nothing buffered, nothing sent. Bound later, the same
// object opens with the handlers it was given; it is bound once only. An
// on_open set on it once open runs at once, and the open is reported once.
TEST(DataChannelTest, AnUnboundChannelOpensOnceBound) {
  PacketNetwork net;
  Pair p = MakePair(net);
  auto ch = std::make_shared<DataChannel>("late", DataChannelInit{});
  EXPECT_EQ(ch->StreamId(), -1);
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kConnecting);
  EXPECT_EQ(ch->BufferedAmount(), 0u);
  EXPECT_TRUE(ch->WhenBufferedAmountAtMost(0).IsRaised());
  EXPECT_FALSE(ch->WaitBufferedAmountAtMost(0, base::Context::Background()));
  EXPECT_TRUE(ch->SendText("unbound"));
  auto probe = std::make_shared<Probe>();
  DataChannelHandlers h = Probe::HandlersFor(probe);
  h.on_open = nullptr;  // set once the channel is open, below
  ch->SetHandlers(std::move(h));

  ASSERT_TRUE(StartAndConnect(p, kWait));
  ASSERT_FALSE(p.a->sctp->BindDataChannel(ch));
  EXPECT_EQ(ch->StreamId() % 2, 0);
  EXPECT_TRUE(p.a->sctp->BindDataChannel(ch));
  EXPECT_TRUE(p.b->sctp->BindDataChannel(ch));
  auto [remote, remoteProbe] = p.b->NextIncoming(kWait);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Label(), "late");
  EXPECT_EQ(remote->StreamId(), ch->StreamId());
  ASSERT_TRUE(ch->Opened().WaitFor(kWait));

  std::atomic<int> opens{0};
  ch->SetOnOpen([&opens] { opens++; });
  EXPECT_EQ(opens.load(), 1);
  ch->SetHandlers(Probe::HandlersFor(probe));
  ch->SetOnOpen([&opens] { opens++; });
  EXPECT_EQ(opens.load(), 1);
  EXPECT_FALSE(probe->opened.IsRaised());

  ASSERT_FALSE(ch->SendText("bound"));
  auto got = remoteProbe->Next(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "bound");
}

// Closed before it is bound, a channel closes at once: on_close once, Closed()
// raised, and no association takes it afterwards, so the remote never hears
// of it.
TEST(DataChannelTest, AChannelClosedUnboundIsNeverBound) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto ch = std::make_shared<DataChannel>("gone", DataChannelInit{});
  auto probe = std::make_shared<Probe>();
  ch->SetHandlers(Probe::HandlersFor(probe));
  ch->Close();
  ch->Close();
  EXPECT_EQ(probe->closeCount.load(), 1);
  EXPECT_TRUE(ch->Closed().IsRaised());
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kClosed);
  EXPECT_TRUE(p.a->sctp->BindDataChannel(ch));
  EXPECT_EQ(ch->StreamId(), -1);
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kClosed);
  EXPECT_FALSE(probe->opened.IsRaised());

  OpenChannel next = Open(*p.a, *p.b, "next");
  ASSERT_TRUE(next.local);
  EXPECT_EQ(next.remote->Label(), "next");
  EXPECT_EQ(probe->closeCount.load(), 1);
}

// A consumer may switch between the two message forms at any time: each
// message goes to the form set when it is delivered, the waiting form off the
// association's strand, the offer on it.
TEST(DataChannelTest, MessagesFollowTheHandlerFormSetLast) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  OpenChannel c = Open(*p.a, *p.b, "forms");
  ASSERT_TRUE(c.local);
  base::Channel<std::pair<std::string, std::string>> got{16};  // {form, message}
  auto waiting = [&got](std::string data, bool) { got.TrySend({"waiting", std::move(data)}); };
  auto offer = [&got](std::string& data, bool, DataChannelHandlers::resume_fn) {
    got.TrySend({"offer", data});
    return webrtc::transport::MessageTaken::kTaken;
  };
  struct Step {
    const char* form;
    std::function<void()> set;
  };
  const Step steps[] = {
      {"waiting", [&] { c.remote->SetOnMessage(waiting); }},
      {"offer", [&] { c.remote->SetOnMessageOffer(offer); }},
      {"waiting", [&] { c.remote->SetOnMessage(waiting); }},
      {"offer",
       [&] {
         DataChannelHandlers h;
         h.on_message_offer = offer;
         c.remote->SetHandlers(std::move(h));
       }},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i);
    s.set();
    const std::string m = "message " + std::to_string(i++);
    ASSERT_FALSE(c.local->SendText(m));
    std::pair<std::string, std::string> one;
    ASSERT_TRUE(ReceiveBefore(got, one, kWait));
    EXPECT_EQ(one.first, s.form);
    EXPECT_EQ(one.second, m);
  }
  // Nothing went to the probe the channel had first, nor twice.
  EXPECT_EQ(c.remoteProbe->messages.Size(), 0u);
  std::pair<std::string, std::string> extra;
  EXPECT_FALSE(ReceiveBefore(got, extra, 100ms));
}

}  // namespace

namespace {

// Sends 16 KiB messages until the sender refuses one; bounded far beyond every
// buffer on the way, so a sender that never refuses fails instead of running on.
bool FillUntilRefused(DataChannel& ch) {
  const std::string message(16 * 1024, 'x');
  for (int i = 0; i < 4000; i++) {
    if (ch.SendBinary(message)) return true;
  }
  return false;
}

}  // namespace

// The buffered-amount signal never waits: raised at once when the buffer is
// already low enough, raised by the drain when it gets there (a signal handed
// back before then is not), and raised by a close when the buffer never drains.
TEST(DataChannelTest, BufferedAmountSignalFollowsTheDrainAndTheClose) {
  for (bool drains : {true, false}) {
    SCOPED_TRACE(drains ? "the consumer reads again" : "the channel closes");
    PacketNetwork net;
    SctpConfig config;
    config.maxBufferedAmount = 256 * 1024;
    Pair p = MakePair(net, config, {}, /*gateIncomingOnB=*/true);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    OpenChannel c = Open(*p.a, *p.b, "bulk");
    ASSERT_TRUE(c.local);

    EXPECT_TRUE(c.local->WhenBufferedAmountAtMost(0).IsRaised());
    ASSERT_TRUE(FillUntilRefused(*c.local));
    ASSERT_TRUE(c.remoteProbe->holding.WaitFor(kWait));
    // Until the remote's receive window is full, SCTP keeps taking what the
    // channel queued (a refusal can leave nothing buffered a moment later):
    // fill again until a backlog outlasts a pause.
    for (int i = 0; i < 50; i++) {
      std::this_thread::sleep_for(100ms);
      if (c.local->BufferedAmount() > 0) break;
      ASSERT_TRUE(FillUntilRefused(*c.local));
    }
    ASSERT_GT(c.local->BufferedAmount(), 0u);
    EXPECT_TRUE(c.local->WhenBufferedAmountAtMost(c.local->BufferedAmount()).IsRaised());

    base::Signal empty = c.local->WhenBufferedAmountAtMost(0);
    base::Signal forgotten = c.local->WhenBufferedAmountAtMost(0);
    EXPECT_FALSE(empty.IsRaised());
    c.local->ForgetBufferedAmountSignal(forgotten);

    if (drains) {
      c.remoteProbe->gate.Raise();
      ASSERT_TRUE(empty.WaitFor(kWait));
      EXPECT_EQ(c.local->BufferedAmount(), 0u);
      EXPECT_EQ(c.local->ReadyState(), DataChannelState::kOpen);
    } else {
      c.local->Close();
      ASSERT_TRUE(empty.WaitFor(kWait));
    }
    // The same wake-up passed the forgotten entry by.
    EXPECT_FALSE(forgotten.IsRaised());
  }
}
