// Awaiting a channel on the shared loop: items and the close reach a waiting
// coroutine without a thread parked on the channel, senders are held back by
// a full channel, and a cancelled wait leaves nothing behind in the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/threads.hpp"
#include "internal/base/channel_async.hpp"
#include "internal/base/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using base::Channel;
using base::Loop;
using base::RecvStatus;
using base::SendStatus;

constexpr auto kDeadline = std::chrono::seconds(10);

size_t threadsOfThisProcess() { return testsupport::ThreadsOfThisProcess(); }

TEST(ChannelAsync, ReceivesInOrderThenTheClose) {
  Channel<int> ch(2);
  auto strand = Loop::Shared().MakeStrand();
  std::future<std::vector<int>> got = asio::co_spawn(
      strand,
      [ch]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        int v = 0;
        while (co_await base::AsyncReceive(ch, v) == RecvStatus::kOk) out.push_back(v);
        co_return out;
      },
      asio::use_future);
  // More items than the channel holds: the sender blocks until the coroutine
  // has taken some, so every wake-up path is used.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
  ch.Close();
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  std::vector<int> want(1000);
  for (int i = 0; i < 1000; ++i) want[i] = i;
  EXPECT_EQ(got.get(), want);
}

TEST(ChannelAsync, SenderWaitsForRoomAndSeesTheClose) {
  Channel<std::string> ch(1);
  ASSERT_EQ(ch.TrySend("first"), SendStatus::kSent);
  auto strand = Loop::Shared().MakeStrand();
  std::future<SendStatus> sent = asio::co_spawn(
      strand, [ch]() -> asio::awaitable<SendStatus> { co_return co_await base::AsyncSend(ch, std::string("second")); },
      asio::use_future);
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(ch.Receive(), "first");
  ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(sent.get(), SendStatus::kSent);
  EXPECT_EQ(ch.Receive(), "second");

  ASSERT_EQ(ch.TrySend("third"), SendStatus::kSent);
  std::future<SendStatus> refused = asio::co_spawn(
      strand, [ch]() -> asio::awaitable<SendStatus> { co_return co_await base::AsyncSend(ch, std::string("x")); },
      asio::use_future);
  ch.Close();
  ASSERT_EQ(refused.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(refused.get(), SendStatus::kClosed);
}

TEST(ChannelAsync, AbortedWaitIsWithdrawnAndLaterItemsStayQueued) {
  Channel<int> ch(4);
  base::Signal abort;
  auto strand = Loop::Shared().MakeStrand();
  std::future<RecvStatus> got = asio::co_spawn(
      strand,
      [ch, abort]() -> asio::awaitable<RecvStatus> {
        int v = 0;
        co_return co_await base::AsyncReceive(ch, v, abort);
      },
      asio::use_future);
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  abort.Raise();
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(got.get(), RecvStatus::kAborted);
  // The withdrawn wait neither runs again nor swallows anything.
  ASSERT_EQ(ch.TrySend(7), SendStatus::kSent);
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(7));

  // Raised before the wait starts: no wait at all.
  std::future<RecvStatus> late = asio::co_spawn(
      strand,
      [ch, abort]() -> asio::awaitable<RecvStatus> {
        int v = 0;
        co_return co_await base::AsyncReceive(ch, v, abort);
      },
      asio::use_future);
  ASSERT_EQ(late.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(late.get(), RecvStatus::kAborted);
}

TEST(ChannelAsync, SignalWaitCompletesOnTheRaise) {
  base::Signal s;
  auto strand = Loop::Shared().MakeStrand();
  std::future<void> done = asio::co_spawn(
      strand, [s]() -> asio::awaitable<void> { co_await base::AsyncWait(s, asio::use_awaitable); }, asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  s.Raise();
  EXPECT_EQ(done.wait_for(kDeadline), std::future_status::ready);
}

TEST(ChannelAsync, ManyWaitersOnOneLoopNeedNoThreadEach) {
  // 200 coroutines wait on 200 channels at once; the loop keeps its fixed
  // threads and every one of them is woken by its own channel.
  constexpr int kWaiters = 200;
  std::vector<Channel<int>> chans;
  for (int i = 0; i < kWaiters; ++i) chans.emplace_back(1);
  std::atomic<int> sum{0};
  (void)Loop::Shared();  // its threads exist before the count
  const size_t threadsBefore = threadsOfThisProcess();
  std::vector<std::future<void>> ends;
  for (int i = 0; i < kWaiters; ++i) {
    ends.push_back(asio::co_spawn(
        Loop::Shared().MakeStrand(),
        [ch = chans[i], &sum]() -> asio::awaitable<void> {
          int v = 0;
          while (co_await base::AsyncReceive(ch, v) == RecvStatus::kOk) sum += v;
        },
        asio::use_future));
  }
  // Every coroutine is parked in its channel by now, or about to be: none of
  // them may have taken a thread of its own.
  EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(chans[i].Send(i));
    chans[i].Close();
  }
  for (auto& f : ends) ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(sum.load(), kWaiters * (kWaiters - 1) / 2);
  EXPECT_GE(Loop::Shared().Threads(), 1u);
  EXPECT_LE(Loop::Shared().Threads(), base::kMaxLoopThreads);
}

}  // namespace
