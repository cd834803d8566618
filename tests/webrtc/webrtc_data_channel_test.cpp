// The terminal's channel wrapper as the association sees it: each message is
// offered through the handlers the wrapper sets on the stack's channel, and a
// full queue answers "full" instead of holding the delivery. And its send room, over a
// real association whose remote stops reading.
#include "internal/webrtc/webrtc_data_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/webrtc/sctp_test_network.hpp"

namespace webrtc {
namespace {

using transport::DataChannelHandlers;
using transport::MessageTaken;
using transport::DataChannel;
using namespace std::chrono_literals;

struct Offered {
  std::shared_ptr<DataChannel> raw = std::make_shared<DataChannel>("terminal", transport::DataChannelInit{});
  std::shared_ptr<WebRTCDataChannel> dc = newWebRTCDataChannel(raw);
  DataChannelHandlers stack = raw->Handlers();

  // Offers `data` as the association does; `resumed` counts the calls of this offer's resume.
  MessageTaken Offer(std::string& data, const std::shared_ptr<std::atomic<int>>& resumed) {
    return stack.on_message_offer(data, true, [resumed] { (*resumed)++; });
  }
  MessageTaken Offer(std::string data) { return Offer(data, std::make_shared<std::atomic<int>>(0)); }

  void Fill() {
    while (dc->Messages().Size() < kDataChannelMessageQueue) {
      ASSERT_EQ(Offer("fill"), MessageTaken::kTaken);
    }
  }
  void Drain() {
    while (dc->Messages().TryReceive()) {
    }
  }
};

// The queue fills and drains many times over a session: each full answer is
// resumed exactly once, by the room the reader makes, with the message left
// intact for the next offer; closing afterwards resumes none of them again
// (nothing was left behind on done).
TEST(WebRTCDataChannelOffer, FullQueueResumesOnceWhenTheReaderMakesRoom) {
  Offered o;
  std::vector<std::shared_ptr<std::atomic<int>>> resumes;
  for (int cycle = 0; cycle < 50; cycle++) {
    SCOPED_TRACE(cycle);
    o.Fill();
    std::string held = "held " + std::to_string(cycle);
    auto resumed = std::make_shared<std::atomic<int>>(0);
    ASSERT_EQ(o.Offer(held, resumed), MessageTaken::kFull);
    EXPECT_EQ(held, "held " + std::to_string(cycle));
    EXPECT_EQ(resumed->load(), 0);
    ASSERT_TRUE(o.dc->Messages().TryReceive());
    EXPECT_EQ(resumed->load(), 1);
    ASSERT_EQ(o.Offer(held, resumed), MessageTaken::kTaken);
    resumes.push_back(resumed);
    // The held message comes after what was queued before it.
    std::optional<std::string> last;
    while (auto m = o.dc->Messages().TryReceive()) last = std::move(m);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, "held " + std::to_string(cycle));
  }
  ASSERT_FALSE(o.dc->Close());
  ASSERT_TRUE(o.dc->Done().IsRaised());
  for (auto& r : resumes) EXPECT_EQ(r->load(), 1);
}

// A message waiting for room when the channel ends is resumed at once and
// then dropped, so the association never waits on a reader that has gone;
// room made later does not resume it a second time.
TEST(WebRTCDataChannelOffer, DoneResumesAHeldMessageAndDropsIt) {
  Offered o;
  o.Fill();
  std::string held = "held";
  auto resumed = std::make_shared<std::atomic<int>>(0);
  ASSERT_EQ(o.Offer(held, resumed), MessageTaken::kFull);
  ASSERT_FALSE(o.dc->Close());
  EXPECT_EQ(resumed->load(), 1);
  ASSERT_EQ(o.Offer(held, resumed), MessageTaken::kTaken);
  EXPECT_EQ(o.dc->Messages().Size(), kDataChannelMessageQueue);
  o.Drain();
  EXPECT_EQ(resumed->load(), 1);
  // Once done, nothing more is queued even with room.
  EXPECT_EQ(o.Offer("late"), MessageTaken::kTaken);
  EXPECT_EQ(o.dc->Messages().Size(), 0u);
}

// What is taken without being queued: invalid UTF-8 (dropped, also when the
// queue is full), and binary that is valid UTF-8 passes as text.
TEST(WebRTCDataChannelOffer, OnlyValidUtf8IsQueued) {
  struct Case {
    const char* name;
    std::string data;
    bool full;
    MessageTaken want;
    size_t queued;
  };
  const std::string bad = "a\xff" "b";
  const Case cases[] = {
      {"invalid utf8", bad, false, MessageTaken::kTaken, 0},
      {"invalid utf8 on a full queue", bad, true, MessageTaken::kTaken, kDataChannelMessageQueue},
      {"valid multibyte", "\xc3\xa9t\xc3\xa9", false, MessageTaken::kTaken, 1},
      {"valid on a full queue", "x", true, MessageTaken::kFull, kDataChannelMessageQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offered o;
    if (c.full) o.Fill();
    std::string data = c.data;
    auto resumed = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(o.Offer(data, resumed), c.want);
    EXPECT_EQ(o.dc->Messages().Size(), c.queued);
    if (!c.full && c.queued == 1) {
      EXPECT_EQ(*o.dc->Messages().TryReceive(), c.data);
    }
    ASSERT_FALSE(o.dc->Close());
  }
}


// The wrapper over a channel of a real association whose remote has stopped
// reading: it answers "full" to every message until its gate opens, so what
// is sent piles up in SCTP's windows and then in the channel's own buffer.
struct Backlog {
  static constexpr auto kWait = 20s;
  sctptest::PacketNetwork net;
  sctptest::Pair pair = sctptest::MakePair(net, {}, {}, /*gateIncomingOnB=*/true);
  std::shared_ptr<DataChannel> raw;
  std::shared_ptr<WebRTCDataChannel> dc;
  std::shared_ptr<sctptest::Probe> remote;

  // Opens the channel; false when a step did not happen in time.
  bool Open() {
    if (!sctptest::StartAndConnect(pair, kWait)) return false;
    raw = std::make_shared<DataChannel>("terminal", transport::DataChannelInit{});
    dc = newWebRTCDataChannel(raw);
    if (pair.a->sctp->BindDataChannel(raw)) return false;
    remote = pair.b->NextIncoming(kWait).second;
    return remote && dc->Opened().WaitFor(kWait);
  }

  // Sends until more than `mark` stays buffered once the association has
  // moved what it can into SCTP. Every send goes through the wrapper and none
  // of them waits: each starts at or under the high mark.
  void FillPast(size_t mark) {
    const std::string chunk(60000, 'x');
    for (int i = 0; i < 400; i++) {
      if (raw->BufferedAmount() > mark) {
        std::this_thread::sleep_for(100ms);
        if (raw->BufferedAmount() > mark) return;
        continue;
      }
      ASSERT_FALSE(dc->SendBinary(chunk));
    }
    FAIL() << "the backlog never stayed above " << mark << "; buffered=" << raw->BufferedAmount();
  }
};

// Up to the high mark the room is there at once, past the low mark too;
// past the high mark, the signal taken then is raised only once the backlog
// is down to the low mark (the amount is read inside the raise, on the thread
// that drained it, so a raise at the high mark would show), and a signal
// taken after that is raised at once.
TEST(WebRTCDataChannelSendRoom, RaisedUnderTheHighMarkAndAfterFallingToTheLowMark) {
  Backlog b;
  ASSERT_TRUE(b.Open());
  EXPECT_TRUE(b.dc->SendRoom().IsRaised());
  ASSERT_NO_FATAL_FAILURE(b.FillPast(kSendLowWater));
  ASSERT_LE(b.raw->BufferedAmount(), kSendHighWater);
  EXPECT_TRUE(b.dc->SendRoom().IsRaised());
  ASSERT_NO_FATAL_FAILURE(b.FillPast(kSendHighWater));
  base::Signal room = b.dc->SendRoom();
  EXPECT_FALSE(room.IsRaised());
  // Waiters may wake before the subscribers have run: `recorded` follows the store.
  auto atRaise = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  base::Signal recorded;
  std::weak_ptr<DataChannel> raw = b.raw;
  room.Subscribe([atRaise, recorded, raw]() mutable {
    if (auto r = raw.lock()) atRaise->store(r->BufferedAmount());
    recorded.Raise();
  });
  // Still held back after a while: nothing drains while the remote reads nothing.
  EXPECT_FALSE(room.WaitFor(200ms));
  b.remote->gate.Raise();
  ASSERT_TRUE(recorded.WaitFor(Backlog::kWait));
  EXPECT_TRUE(room.IsRaised());
  EXPECT_LE(atRaise->load(), kSendLowWater);
  EXPECT_FALSE(b.dc->Done().IsRaised());
  EXPECT_TRUE(b.dc->SendRoom().IsRaised());
  // The backlog reaches the remote whole once it reads again.
  ASSERT_FALSE(b.dc->SendText("after the backlog"));
  std::optional<sctptest::Received> last;
  for (auto m = b.remote->Next(Backlog::kWait); m; m = b.remote->Next(Backlog::kWait)) {
    last = std::move(m);
    if (last->isString) break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "after the backlog");
}

// A channel that closes while its sender waits for room raises the room it
// handed out, whoever ends it, although the backlog never drained.
TEST(WebRTCDataChannelSendRoom, RaisedWhenTheChannelClosesOverABacklog) {
  struct Case {
    const char* name;
    std::function<void(Backlog&)> end;
  };
  const Case cases[] = {
      {"the wrapper is closed", [](Backlog& b) { ASSERT_FALSE(b.dc->Close()); }},
      {"the raw channel is closed", [](Backlog& b) { b.raw->Close(); }},
      {"the association closes", [](Backlog& b) { b.pair.a->sctp->Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backlog b;
    ASSERT_TRUE(b.Open());
    ASSERT_NO_FATAL_FAILURE(b.FillPast(kSendHighWater));
    base::Signal room = b.dc->SendRoom();
    ASSERT_FALSE(room.IsRaised());
    c.end(b);
    ASSERT_TRUE(room.WaitFor(Backlog::kWait));
    EXPECT_TRUE(b.dc->Done().WaitFor(Backlog::kWait));
    EXPECT_TRUE(b.dc->SendRoom().IsRaised());
    // Nothing is left waiting on the remote's gate when the fixture goes.
    b.remote->gate.Raise();
  }
}

}  // namespace
}  // namespace webrtc
