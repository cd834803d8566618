// The terminal's channel wrapper as the association sees it: each message is
// offered through the forwarding handlers the stack calls, and a full queue
// answers "full" instead of holding the delivery.
#include "internal/webrtc/webrtc_data_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webrtc {
namespace {

using transport::DataChannelHandlers;
using transport::MessageTaken;
using transport::PeerDataChannel;

struct Offered {
  std::shared_ptr<PeerDataChannel> raw = std::make_shared<PeerDataChannel>("terminal", transport::DataChannelInit{});
  std::shared_ptr<WebRTCDataChannel> dc = newWebRTCDataChannel(raw);
  DataChannelHandlers stack = raw->ForwardingHandlers();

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

}  // namespace
}  // namespace webrtc
