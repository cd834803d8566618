// The SCTP association over an in-memory packet network: set-up, message size
// limits, back-pressure, shutdown and the resources an association leaves.
#include "internal/webrtc/transport/sctp_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/post.hpp>

#include "internal/base/loop.hpp"
#include "internal/base/channel.hpp"
#include "internal/webrtc/transport/sctp_runtime.hpp"
#include "tests/support/threads.hpp"
#include "tests/webrtc/sctp_test_network.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sctptest;
using webrtc::transport::DataChannelState;
using webrtc::transport::MessageTaken;
using webrtc::transport::SctpRuntime;
using webrtc::transport::kSctpDefaultMaxPacketSize;

constexpr auto kWait = 20s;  // generous for sanitizer builds; waits end as soon as the condition holds

// Sends messages of `size` bytes numbered in their first four bytes, from
// `accepted` on, until one is refused (returned) or `limit` were accepted.
base::Error SendNumberedUntilRefused(DataChannel& ch, size_t size, int limit, int& accepted) {
  while (accepted < limit) {
    std::string m = Payload(size, static_cast<uint32_t>(accepted));
    std::memcpy(m.data(), &accepted, sizeof(accepted));
    if (base::Error refused = ch.SendBinary(m)) return refused;
    accepted++;
  }
  return base::Error();
}

TEST(SctpTransportTest, AssociationComesUpAndKeepsPacketsWithinTheMtu) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  EXPECT_EQ(p.a->sctp->State(), TransportState::kConnected);
  EXPECT_EQ(p.b->sctp->State(), TransportState::kConnected);

  // A message many packets long, both ways.
  auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "mtu", kWait);
  ASSERT_TRUE(ch && remote);
  const std::string big = Payload(60000, 7);
  ASSERT_FALSE(ch->SendBinary(big));
  ASSERT_FALSE(remote->SendBinary(big));
  auto got = remoteProbe->Next(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, big);
  ASSERT_TRUE(probe->Next(kWait));
  EXPECT_LE(net.LargestPacket(), kSctpDefaultMaxPacketSize);
  EXPECT_GT(net.LargestPacket(), kSctpDefaultMaxPacketSize / 2);

  p.a->sctp->Close();
  p.b->sctp->Close();
  for (Peer* peer : {p.a.get(), p.b.get()}) {
    std::lock_guard<std::mutex> lock(peer->mu);
    ASSERT_GE(peer->states.size(), 3u);
    EXPECT_EQ(peer->states[0], TransportState::kConnecting);
    EXPECT_EQ(peer->states[1], TransportState::kConnected);
    EXPECT_EQ(peer->states.back(), TransportState::kClosed);
  }
}

// usrsctp's timers are driven from the shared event loop only while an
// association exists (and a short grace after): no thread of their own, and
// an idle process is not woken for them. While they run, SCTP recovers lost
// packets: over a lossy link each message sent on its own, with nothing behind
// it to trigger a fast retransmit, gets through only by its timer.
TEST(SctpTransportTest, TimersRunOnTheLoopOnlyWhileAnAssociationExists) {
  // The loop's threads are there whatever SCTP does, and usrsctp starts an
  // idle thread of its own when it is set up; anything else is the timers'.
  // Threads are counted by name where the platform names them (not on
  // Windows, where only the timer's state is checked).
#ifdef _WIN32
  constexpr bool kCountThreads = false;
#else
  constexpr bool kCountThreads = true;
#endif
  auto threads = [] { return testsupport::ThreadsOfThisProcess() - testsupport::ThreadsOfThisProcess("SCTP iterator"); };
  (void)base::Loop::Shared();
  // Before the runtime is first used: setting it up must not add a thread.
  const size_t threadsBefore = kCountThreads ? threads() : 0;
  {
    // An association of an earlier test in this process may still be in
    // its grace.
    support::Deadline idle(kWait);
    while (SctpRuntime::Get().TimerArmed() && !idle.Passed()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(SctpRuntime::Get().TimerArmed());
  if (kCountThreads) {
    // That thread names itself once it runs.
    support::Deadline named(kWait);
    while (testsupport::ThreadsOfThisProcess("SCTP iterator") == 0 && !named.Passed()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(threads(), threadsBefore);
  }
  {
    PacketNetwork net;
    LinkOptions lossy;
    lossy.lossRate = 0.1;
    lossy.seed = 16;
    Pair p = MakePair(net, {}, lossy);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    EXPECT_TRUE(SctpRuntime::Get().TimerArmed());
    auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "lossy", kWait);
    ASSERT_TRUE(ch && remote);
    for (int i = 0; i < 10; i++) {
      ASSERT_FALSE(ch->SendText("m" + std::to_string(i)));
      auto got = remoteProbe->Next(kWait);
      ASSERT_TRUE(got) << "message " << i;
      EXPECT_EQ(got->data, "m" + std::to_string(i));
    }
  }
  support::Deadline deadline(kWait);
  while ((SctpRuntime::Get().TimerArmed() || (kCountThreads && threads() != threadsBefore)) &&
         !deadline.Passed()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(SctpRuntime::Get().TimerArmed());
  if (kCountThreads) {
    EXPECT_EQ(threads(), threadsBefore);
  }
}

// Every peer of the agent uses port 5000 on both ends, in one process.
TEST(SctpTransportTest, SeveralAssociationsOnTheSamePortsInOneProcess) {
  PacketNetwork net;
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; i++) pairs.push_back(MakePair(net));
  for (auto& p : pairs) ASSERT_TRUE(StartAndConnect(p, kWait));
  for (size_t i = 0; i < pairs.size(); i++) {
    auto [ch, probe] = pairs[i].b->Open("p" + std::to_string(i));
    ASSERT_TRUE(ch);
    auto [remote, remoteProbe] = pairs[i].a->NextIncoming(kWait);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->Label(), "p" + std::to_string(i));
    ASSERT_TRUE(probe->opened.WaitFor(kWait));
    ASSERT_FALSE(ch->SendText("to " + std::to_string(i)));
    auto got = remoteProbe->Next(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "to " + std::to_string(i));
  }
}

TEST(SctpTransportTest, RemoteMaxMessageSizeIsHonouredOnSend) {
  struct Case {
    uint64_t remoteMax;
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {65536, 65536, true},    // the default when the remote states none
      {65536, 65537, false},   //
      {262144, 200 * 1024, true},
      {262144, 262145, false},
      {0, 262144, true},       // 0: no limit stated; ours applies
      {0, 262145, false},
      {1u << 30, 262145, false},
  };
  PacketNetwork net;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "remote max " << c.remoteMax << ", size " << c.size);
    SctpConfig config;
    config.remoteMaxMessageSize = c.remoteMax;
    Pair p = MakePair(net, config);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "size", kWait);
    ASSERT_TRUE(ch && remote);
    const std::string message = Payload(c.size, 3);
    base::Error err = ch->SendBinary(message);
    EXPECT_EQ(!err, c.accepted) << err.Message();
    EXPECT_EQ(!remote->SendBinary(message), c.accepted);
    // A refused message leaves the channel working.
    ASSERT_FALSE(ch->SendText("after"));
    if (c.accepted) {
      auto got = remoteProbe->Next(kWait);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data.size(), c.size);
      EXPECT_TRUE(got->data == message);
      auto back = probe->Next(kWait);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->data == message);
    }
    auto after = remoteProbe->Next(kWait);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->data, "after");
    EXPECT_EQ(ch->ReadyState(), DataChannelState::kOpen);
  }
}

// A consumer that stops reading stalls neither the network thread nor other
// associations: its own association stops reading, SCTP's window closes and
// the sender's buffers fill up to their bound. Nothing is lost once it reads again.
TEST(SctpTransportTest, StalledConsumerHoldsBackOnlyItsOwnAssociation) {
  PacketNetwork net;
  SctpConfig config;
  config.maxBufferedAmount = 256 * 1024;
  Pair stalled = MakePair(net, config, {}, /*gateIncomingOnB=*/true);
  Pair other = MakePair(net);
  ASSERT_TRUE(StartAndConnect(stalled, kWait));
  ASSERT_TRUE(StartAndConnect(other, kWait));

  auto [ch, probe, remote, remoteProbe] = OpenBetween(*stalled.a, *stalled.b, "bulk", kWait);
  ASSERT_TRUE(ch && remote);

  // Send until the sender is told its buffer is full. Bounded (4000 x 16 KiB
  // is far beyond every buffer on the way), so that a stack that reads
  // without limit fails here instead of running on.
  constexpr size_t kMessage = 16 * 1024;
  constexpr int kMaxAttempts = 4000;
  int accepted = 0;
  // Numbered messages until one is refused; returns the refusal.
  auto fillUp = [&] { return SendNumberedUntilRefused(*ch, kMessage, kMaxAttempts, accepted); };
  base::Error full = fillUp();
  ASSERT_TRUE(full) << "the sender never filled up after " << accepted << " messages";
  EXPECT_EQ(full.Message(), "data channel send buffer is full");
  EXPECT_GT(ch->BufferedAmount(), 0u);
  ASSERT_TRUE(remoteProbe->holding.WaitFor(kWait));

  // The shared network thread and the other association carry on.
  auto [och, oprobe, oremote, oremoteProbe] = OpenBetween(*other.a, *other.b, "other", kWait);
  ASSERT_TRUE(och && oremote);
  for (int i = 0; i < 50; i++) {
    ASSERT_FALSE(och->SendText("ping " + std::to_string(i)));
    auto ping = oremoteProbe->Next(kWait);
    ASSERT_TRUE(ping);
    ASSERT_FALSE(oremote->SendText("pong " + ping->data));
    auto pong = oprobe->Next(kWait);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, "pong ping " + std::to_string(i));
  }
  // Still nothing handed over past the first message the consumer holds.
  EXPECT_EQ(remoteProbe->messages.Size(), 0u);

  // SACKs still in flight when the sender first filled up may have let SCTP
  // take part of the queue since; top it up again. By now the receiver's
  // window has closed, so what is queued stays queued.
  (void)fillUp();
  // A waiter for the buffer to drain gives up with its context meanwhile.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    base::Error waited = ch->WaitBufferedAmountAtMost(0, ctx);
    EXPECT_TRUE(waited.Is(base::ErrDeadlineExceeded)) << waited.Message() << " buffered=" << ch->BufferedAmount();
    cancel();
  }

  // The consumer reads again: every accepted message arrives, in order.
  remoteProbe->gate.Raise();
  for (int i = 0; i < accepted; i++) {
    auto got = remoteProbe->Next(kWait);
    ASSERT_TRUE(got) << "message " << i << " of " << accepted;
    int seq = -1;
    std::memcpy(&seq, got->data.data(), sizeof(seq));
    ASSERT_EQ(seq, i);
    ASSERT_EQ(got->data.size(), kMessage);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  EXPECT_FALSE(ch->WaitBufferedAmountAtMost(0, ctx));
  cancel();
  EXPECT_EQ(ch->BufferedAmount(), 0u);
}

// A consumer that never waits answers "full" once its own small queue is full
// and calls back when it has room: reading from SCTP stops meanwhile, so the
// sender's buffer fills to its bound instead of messages being lost, and once
// the consumer drains its queue every accepted message arrives, in order.
TEST(SctpTransportTest, ConsumerThatNeverWaitsStillHoldsBackTheSender) {
  auto fullAnswers = std::make_shared<std::atomic<int>>(0);
  base::Channel<std::string> inbox(4);
  PacketNetwork net;
  SctpConfig config;
  config.maxBufferedAmount = 256 * 1024;
  Pair p = MakePair(net, config);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "bulk", kWait);
  ASSERT_TRUE(ch && remote);
  DataChannelHandlers handlers;
  handlers.on_message_offer = [inbox, fullAnswers](std::string& data, bool,
                                                   DataChannelHandlers::resume_fn resume) mutable {
    if (inbox.TrySendKeep(data) == base::SendStatus::kSent) return MessageTaken::kTaken;
    (*fullAnswers)++;
    inbox.WhenWritable(std::move(resume));
    return MessageTaken::kFull;
  };
  remote->SetHandlers(handlers);

  constexpr size_t kMessage = 16 * 1024;
  constexpr int kMaxAttempts = 4000;  // far beyond every buffer on the way
  int accepted = 0;
  base::Error refused = SendNumberedUntilRefused(*ch, kMessage, kMaxAttempts, accepted);
  ASSERT_TRUE(refused) << "the sender never filled up after " << accepted << " messages";
  EXPECT_EQ(refused.Message(), "data channel send buffer is full");
  EXPECT_GT(ch->BufferedAmount(), 0u);
  // More was accepted than the consumer's queue holds, so it answers "full"
  // once the messages on the way arrive (on a slow link only after the
  // sender has filled up).
  {
    support::Deadline held(kWait);
    while (fullAnswers->load() == 0 && !held.Passed()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(fullAnswers->load(), 0);

  for (int i = 0; i < accepted; i++) {
    std::string got;
    ASSERT_TRUE(ReceiveBefore(inbox, got, kWait)) << "message " << i << " of " << accepted;
    int seq = -1;
    std::memcpy(&seq, got.data(), sizeof(seq));
    ASSERT_EQ(seq, i);
    ASSERT_EQ(got.size(), kMessage);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  EXPECT_FALSE(ch->WaitBufferedAmountAtMost(0, ctx));
  cancel();
}

// Closing the transport ends the association gracefully: the remote sees its
// channels close and the transport end, whichever side closes.
TEST(SctpTransportTest, CloseEndsTheRemoteToo) {
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "server closes");
    PacketNetwork net;
    Pair p = MakePair(net);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "terminal", kWait);
    ASSERT_TRUE(ch && remote);

    Peer& closer = clientCloses ? *p.a : *p.b;
    Peer& other = clientCloses ? *p.b : *p.a;
    auto& closerProbe = clientCloses ? probe : remoteProbe;
    auto& otherProbe = clientCloses ? remoteProbe : probe;
    auto& otherChannel = clientCloses ? remote : ch;
    // Sent just before the close: arrives before the end.
    auto& closerChannel = clientCloses ? ch : remote;
    ASSERT_FALSE(closerChannel->SendText("last words"));

    closer.sctp->Close();
    EXPECT_TRUE(closerProbe->closed.IsRaised());
    EXPECT_EQ(closer.sctp->State(), TransportState::kClosed);
    EXPECT_EQ(closerChannel->ReadyState(), DataChannelState::kClosed);

    ASSERT_TRUE(otherProbe->closed.WaitFor(kWait));
    ASSERT_TRUE(other.sctp->Done().WaitFor(kWait));
    EXPECT_EQ(other.sctp->State(), TransportState::kClosed);
    EXPECT_EQ(otherChannel->ReadyState(), DataChannelState::kClosed);
    auto got = otherProbe->Next(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "last words");
    EXPECT_TRUE(otherChannel->SendText("too late"));
    EXPECT_EQ(otherProbe->closeCount.load(), 1);
    EXPECT_EQ(closerProbe->closeCount.load(), 1);
  }
}

// A vanished remote: Close still returns (after a bounded shutdown attempt)
// and closes the local channels.
TEST(SctpTransportTest, CloseOverADeadLinkIsBounded) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [ch, probe] = p.a->Open("terminal");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(probe->opened.WaitFor(kWait));
  p.a->link->CutLink();
  p.a->sctp->Close();
  EXPECT_TRUE(probe->closed.IsRaised());
  EXPECT_EQ(p.a->sctp->State(), TransportState::kClosed);
  EXPECT_TRUE(ch->SendText("x"));
}

// A consumer holding its message (answered "full", never resumes) lets Close finish.
TEST(SctpTransportTest, CloseReleasesAConsumerHoldingItsMessage) {
  PacketNetwork net;
  Pair p = MakePair(net, {}, {}, /*gateIncomingOnB=*/true);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "held", kWait);
  ASSERT_TRUE(ch && remote);
  for (int i = 0; i < 40; i++) ASSERT_FALSE(ch->SendText("held " + std::to_string(i)));
  ASSERT_TRUE(remoteProbe->holding.WaitFor(kWait));
  p.b->sctp->Close();
  EXPECT_TRUE(remoteProbe->closed.IsRaised());
  EXPECT_EQ(remote->ReadyState(), DataChannelState::kClosed);
}

// A handler that closes its own transport cannot wait for its own thread,
// so the last events (the channels' on_close) still run after that close
// returns. A later Close from elsewhere, the destructor's included, waits for
// them: whatever the handlers use may be freed as soon as it returns.
TEST(SctpTransportTest, CloseAfterAHandlerClosedWaitsForTheLastHandlers) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "c", kWait);
  ASSERT_TRUE(ch && remote);

  struct Shared {
    base::Signal inOnClose, release, finished;
  };
  auto shared = std::make_shared<Shared>();
  SctpTransport* transport = p.b->sctp.get();
  DataChannelHandlers h;
  h.on_message = [transport](std::string, bool) { transport->Close(); };
  h.on_close = [shared] {
    shared->inOnClose.Raise();
    shared->release.WaitFor(kWait);
    shared->finished.Raise();
  };
  remote->SetHandlers(h);
  ASSERT_FALSE(ch->SendText("close now"));
  ASSERT_TRUE(shared->inOnClose.WaitFor(kWait));

  base::Signal returned;
  std::thread closer([&] {
    transport->Close();
    returned.Raise();
  });
  // Blocked on the handler: not back while it runs (a wrong return shows at once).
  EXPECT_FALSE(returned.WaitFor(300ms));
  shared->release.Raise();
  closer.join();
  EXPECT_TRUE(shared->finished.IsRaised());
}

// Threads and descriptors come back to where they were whichever way an
// association is closed: from the test's thread (twice), from two threads at
// once, from inside a handler, or only by destruction.
TEST(SctpTransportTest, ClosingLeavesNoThreadsOrDescriptors) {
  {
    // Warm up the process-wide parts (usrsctp and its own thread, the shared
    // event loop) with the same steps as a round.
    PacketNetwork net;
    Pair p = MakePair(net);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "warm-up", kWait);
    ASSERT_TRUE(ch && remote);
    ASSERT_FALSE(ch->SendText("hello"));
    ASSERT_TRUE(remoteProbe->Next(kWait));
  }
  const int tasksBefore = CountEntries("/proc/self/task");
  const int fdsBefore = CountEntries("/proc/self/fd");

  for (int round = 0; round < 2; round++) {
    PacketNetwork net;
    std::vector<Pair> pairs;
    for (int i = 0; i < 4; i++) pairs.push_back(MakePair(net));
    for (auto& p : pairs) ASSERT_TRUE(StartAndConnect(p, kWait));
    std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Probe>>> channels;
    for (auto& p : pairs) {
      auto opened = p.a->Open("c");
      ASSERT_TRUE(opened.first);
      auto remote = p.b->NextIncoming(kWait);
      ASSERT_TRUE(remote.first);
      ASSERT_TRUE(opened.second->opened.WaitFor(kWait));
      ASSERT_FALSE(opened.first->SendText("hello"));
      ASSERT_TRUE(remote.second->Next(kWait));
      channels.push_back(opened);
      channels.push_back(remote);
    }
    // 0: closed twice from this thread.
    pairs[0].a->sctp->Close();
    pairs[0].a->sctp->Close();
    // 1: closed from two threads at once.
    {
      std::thread t1([&] { pairs[1].a->sctp->Close(); });
      std::thread t2([&] { pairs[1].a->sctp->Close(); });
      t1.join();
      t2.join();
    }
    // 2: closed by the remote side's handler on receiving a message.
    {
      SctpTransport* transport = pairs[2].b->sctp.get();
      channels[5].first->SetOnMessage([transport](std::string, bool) { transport->Close(); });
      ASSERT_FALSE(channels[4].first->SendText("close now"));
      ASSERT_TRUE(transport->Done().WaitFor(kWait));
    }
    // 3: never closed explicitly; destruction does it.
    for (auto& p : pairs) {
      p.a.reset();
      p.b.reset();
    }
    for (auto& [ch, probe] : channels) {
      EXPECT_EQ(ch->ReadyState(), DataChannelState::kClosed);
      EXPECT_TRUE(probe->closed.IsRaised());
      EXPECT_EQ(probe->closeCount.load(), 1);
    }
  }

  // A handler that closed its own transport lets its thread end just after.
  support::Deadline deadline(kWait);
  while ((CountEntries("/proc/self/task") != tasksBefore || CountEntries("/proc/self/fd") != fdsBefore) &&
         !deadline.Passed()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), tasksBefore);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
}

// Associations run on the shared event loop: ten open associations with
// traffic on them take no more threads than one.
TEST(SctpTransportTest, OpenAssociationsTakeNoThreadsOfTheirOwn) {
  PacketNetwork net;
  std::vector<Pair> pairs;
  std::vector<OpenedChannel> channels;
  auto openOne = [&] {
    pairs.push_back(MakePair(net));
    Pair& p = pairs.back();
    ASSERT_TRUE(StartAndConnect(p, kWait));
    OpenedChannel o = OpenBetween(*p.a, *p.b, "c" + std::to_string(pairs.size()), kWait);
    ASSERT_TRUE(o.ch && o.remote);
    ASSERT_FALSE(o.ch->SendText("ping"));
    auto ping = o.remoteProbe->Next(kWait);
    ASSERT_TRUE(ping);
    ASSERT_FALSE(o.remote->SendText("pong"));
    ASSERT_TRUE(o.probe->Next(kWait));
    channels.push_back(std::move(o));
  };
  ASSERT_NO_FATAL_FAILURE(openOne());
  const size_t withOne = testsupport::ThreadsOfThisProcess();
  for (int i = 1; i < 10; i++) ASSERT_NO_FATAL_FAILURE(openOne());
  EXPECT_EQ(testsupport::ThreadsOfThisProcess(), withOne);
  // All of them still carry messages.
  for (auto& o : channels) {
    ASSERT_FALSE(o.ch->SendText("again"));
    auto got = o.remoteProbe->Next(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "again");
  }
}

// A handler that may wait (on_message) runs off the event loop's threads, the
// ones that never wait (on_message_offer, on_open) on them; either way one at
// a time and in order.
TEST(SctpTransportTest, OnlyHandlersThatNeverWaitRunOnTheLoop) {
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "on_message" : "on_message_offer");
    PacketNetwork net;
    Pair p = MakePair(net);
    ASSERT_TRUE(StartAndConnect(p, kWait));
    auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "where", kWait);
    ASSERT_TRUE(ch && remote);
    struct Seen {
      std::atomic<int> onLoop{0}, offLoop{0}, concurrent{0}, running{0};
      base::Channel<std::string> got{64};
    };
    auto seen = std::make_shared<Seen>();
    auto record = [seen](std::string data) {
      if (seen->running.fetch_add(1) != 0) seen->concurrent++;
      (base::Loop::Shared().RunsOnThisThread() ? seen->onLoop : seen->offLoop)++;
      std::this_thread::sleep_for(1ms);  // widens the window in which a second delivery would overlap
      seen->running--;
      seen->got.TrySend(std::move(data));
    };
    DataChannelHandlers h;
    if (waiting) {
      h.on_message = [record](std::string data, bool) { record(std::move(data)); };
    } else {
      h.on_message_offer = [record](std::string& data, bool, DataChannelHandlers::resume_fn) {
        record(std::move(data));
        return MessageTaken::kTaken;
      };
    }
    remote->SetHandlers(h);
    constexpr int kMessages = 20;
    for (int i = 0; i < kMessages; i++) ASSERT_FALSE(ch->SendText(std::to_string(i)));
    for (int i = 0; i < kMessages; i++) {
      std::string got;
      ASSERT_TRUE(ReceiveBefore(seen->got, got, kWait)) << "message " << i;
      EXPECT_EQ(got, std::to_string(i));
    }
    EXPECT_EQ(seen->concurrent.load(), 0);
    EXPECT_EQ(waiting ? seen->onLoop.load() : seen->offLoop.load(), 0);
  }
}

// Close on a loop thread starts the close and returns: it never waits for the
// handlers, which run on the loop themselves. The close still runs to its
// end, and a Close from elsewhere waits for that.
TEST(SctpTransportTest, CloseOnTheLoopDoesNotWaitForTheHandlers) {
  PacketNetwork net;
  Pair p = MakePair(net);
  ASSERT_TRUE(StartAndConnect(p, kWait));
  auto [ch, probe, remote, remoteProbe] = OpenBetween(*p.a, *p.b, "c", kWait);
  ASSERT_TRUE(ch && remote);
  struct Shared {
    base::Signal inOnClose, release, returned;
  };
  auto shared = std::make_shared<Shared>();
  DataChannelHandlers h = Probe::HandlersFor(remoteProbe);
  h.on_close = [shared] {
    shared->inOnClose.Raise();
    shared->release.WaitFor(kWait);
  };
  remote->SetHandlers(h);
  SctpTransport* transport = p.b->sctp.get();
  boost::asio::post(base::Loop::Shared().Executor(), [transport, shared] {
    transport->Close();
    shared->returned.Raise();
  });
  EXPECT_TRUE(shared->returned.WaitFor(kWait));
  EXPECT_TRUE(shared->inOnClose.WaitFor(kWait));
  EXPECT_FALSE(transport->Closed().IsRaised());  // on_close has not returned
  shared->release.Raise();
  transport->Close();
  EXPECT_TRUE(transport->Closed().IsRaised());
  EXPECT_EQ(remote->ReadyState(), DataChannelState::kClosed);
  EXPECT_TRUE(p.a->sctp->Done().WaitFor(kWait));  // the remote saw it end
}


// Channels refused or closed in numbers while data is queued on them both ways:
// each stream reset that has to wait (behind the one outstanding, behind data
// SCTP still holds, or behind the remote's own reset) must still go out, or
// the channel stays closing for good and holds its place under the channel
// cap until a remote can open no more. Waves of channels, more in all than
// the cap, each closed on both ends before the next wave opens.
TEST(SctpTransportTest, ClosedChannelsAllFinishClosingAndFreeTheirPlace) {
  enum class Closer { kAcceptor, kOpener, kBoth };
  struct Case {
    const char* name;
    Closer closer;
  };
  const Case cases[] = {
      {"the acceptor refuses each channel while the opener floods it", Closer::kAcceptor},
      {"the opener closes each channel while the acceptor floods it", Closer::kOpener},
      {"both ends close each channel at once, floods queued both ways", Closer::kBoth},
  };
  constexpr size_t kCap = 16;
  constexpr int kWaves = 4;
  constexpr int kWave = 12;  // 48 channels in all: three times the cap
  constexpr size_t kMessage = 64 * 1024;
  constexpr int kMessagesEach = 8;  // well beyond SCTP's send buffer for a wave
  const std::string payload = Payload(kMessage, 3);
  auto flood = [&](DataChannel& ch) {
    // Refusals (buffer full, channel closing) are expected: only the amount
    // queued matters.
    for (int i = 0; i < kMessagesEach; i++) (void)ch.SendBinary(payload);
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketNetwork net;
    SctpConfig config;
    config.maxDataChannels = kCap;
    Pair p = MakePair(net, config);
    ASSERT_TRUE(StartAndConnect(p, kWait));

    for (int wave = 0; wave < kWaves; wave++) {
      SCOPED_TRACE("wave " + std::to_string(wave));
      std::vector<OpenedChannel> opened;
      for (int i = 0; i < kWave; i++) {
        OpenedChannel o;
        std::tie(o.ch, o.probe) = p.a->Open("extra-" + std::to_string(wave * kWave + i));
        ASSERT_TRUE(o.ch) << "channel " << i;
        opened.push_back(std::move(o));
      }
      // Every one is accepted: a channel still closing from an earlier wave
      // would take a place under the cap and have this one refused.
      for (int i = 0; i < kWave; i++) {
        std::tie(opened[i].remote, opened[i].remoteProbe) = p.b->NextIncoming(kWait);
        ASSERT_TRUE(opened[i].remote) << "channel " << i << " was not accepted";
      }
      for (auto& o : opened) ASSERT_TRUE(o.probe->opened.WaitFor(kWait)) << o.ch->Label();
      for (auto& o : opened) {
        if (c.closer != Closer::kOpener) flood(*o.ch);
        if (c.closer != Closer::kAcceptor) flood(*o.remote);
      }
      for (auto& o : opened) {
        if (c.closer != Closer::kOpener) o.remote->Close();
        if (c.closer != Closer::kAcceptor) o.ch->Close();
      }
      support::Deadline deadline(kWait);
      for (auto& o : opened) {
        EXPECT_TRUE(o.probe->closed.WaitUntil(deadline.At())) << o.ch->Label() << " at the opener";
        EXPECT_TRUE(o.remoteProbe->closed.WaitUntil(deadline.At())) << o.ch->Label() << " at the acceptor";
        // on_close comes once the channel is closed; Closed() is raised as it starts closing.
        while ((o.ch->ReadyState() != DataChannelState::kClosed ||
                o.remote->ReadyState() != DataChannelState::kClosed) &&
               !deadline.Passed()) {
          std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(o.ch->ReadyState(), DataChannelState::kClosed) << o.ch->Label() << " at the opener";
        EXPECT_EQ(o.remote->ReadyState(), DataChannelState::kClosed) << o.ch->Label() << " at the acceptor";
      }
      if (::testing::Test::HasFailure()) return;
    }
    // The association itself still carries messages.
    auto last = OpenBetween(*p.a, *p.b, "after", kWait);
    ASSERT_TRUE(last.ch && last.remote);
    ASSERT_FALSE(last.ch->SendText("still served"));
    auto got = last.remoteProbe->Next(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "still served");
  }
}

}  // namespace
