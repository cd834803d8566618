#include "internal/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/timer.hpp"
#include "tests/base/error_printer.hpp"

namespace {

using namespace std::chrono_literals;
using base::Channel;
using base::Clock;
using base::Context;
using base::RecvStatus;
using base::SendStatus;
using base::Signal;

constexpr auto kPatience = 10s;

void spinFor(std::chrono::nanoseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until;) {
  }
}

TEST(Channel, QueuesInOrderUpToItsCapacity) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_TRUE(ch.Send(1));
  EXPECT_EQ(ch.TrySend(2), SendStatus::kSent);
  EXPECT_EQ(ch.Send(3, Signal()), SendStatus::kSent);
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TrySend(4), SendStatus::kFull);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  int v = 0;
  EXPECT_EQ(ch.Receive(v, Signal()), RecvStatus::kOk);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ch.Size(), 0u);

  EXPECT_EQ(Channel<int>(0).Capacity(), 1u) << "a zero capacity is raised to one";

  // Copies are handles to one queue.
  Channel<int> other = ch;
  EXPECT_TRUE(other == ch);
  EXPECT_FALSE(Channel<int>(3) == ch);
  other.Send(9);
  EXPECT_EQ(ch.Receive(), 9);
}

TEST(Channel, CloseHappensOnceAndReceiversDrainFirst) {
  Channel<std::string> ch(4);
  ch.Send("a");
  ch.Send("b");
  EXPECT_FALSE(ch.ClosedSignal().IsRaised());
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_TRUE(ch.ClosedSignal().IsRaised());

  // Nothing new gets in, not even into free space.
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.TrySend("c"), SendStatus::kClosed);
  EXPECT_EQ(ch.Send("c", Signal()), SendStatus::kClosed);
  EXPECT_EQ(ch.Send("c", Context::Background()), base::ErrChannelClosed);
  EXPECT_EQ(base::ErrChannelClosed.Message(), "send on closed channel");
  EXPECT_EQ(ch.Size(), 2u);

  // What was queued is still delivered, then the close is reported.
  EXPECT_EQ(ch.Receive(), "a");
  std::string s;
  EXPECT_EQ(ch.Receive(s, Context::Background()), RecvStatus::kOk);
  EXPECT_EQ(s, "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.Receive(s, Signal()), RecvStatus::kClosed);
  EXPECT_EQ(ch.Receive(s, Context::Background()), RecvStatus::kClosed);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // A raised abort does not hide the close.
  Signal raised;
  raised.Raise();
  EXPECT_EQ(ch.Receive(s, raised), RecvStatus::kClosed);
  EXPECT_EQ(ch.Send("c", raised), SendStatus::kClosed);
}

TEST(Channel, CarriesMoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(1)));
  EXPECT_EQ(ch.TrySend(std::make_unique<int>(2)), SendStatus::kSent);
  auto first = ch.Receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  std::unique_ptr<int> second;
  EXPECT_EQ(ch.Receive(second, Signal()), RecvStatus::kOk);
  EXPECT_EQ(*second, 2);
}

TEST(Channel, BlockedSendGivesUpWhenAborted) {
  Channel<int> ch(1);
  ch.Send(1);

  Signal abort;
  base::Timer t = base::Timer::AfterFunc(2ms, [abort]() mutable { abort.Raise(); });
  EXPECT_EQ(ch.Send(2, abort), SendStatus::kFull);
  EXPECT_EQ(ch.Send(3, abort), SendStatus::kFull) << "already raised, still full";
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Send(4, abort), SendStatus::kSent) << "free space wins over a raised abort";
  EXPECT_EQ(ch.Receive(), 4);
}

TEST(Channel, SendWithAContextReportsWhyItStopped) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, base::CancelFunc>()> makeCtx;
    bool closeWhileWaiting;
    base::Error want;
  } cases[] = {
      {"cancelled while waiting",
       [] {
         auto cc = base::WithCancel(Context::Background());
         base::Timer::AfterFunc(2ms, cc.second);
         return cc;
       },
       false, base::ErrCanceled},
      {"deadline while waiting", [] { return base::WithTimeout(Context::Background(), 2ms); }, false,
       base::ErrDeadlineExceeded},
      {"closed while waiting", [] { return base::WithCancel(Context::Background()); }, true, base::ErrChannelClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    ch.Send(0);
    auto [ctx, cancel] = c.makeCtx();
    if (c.closeWhileWaiting) base::Timer::AfterFunc(2ms, [ch]() mutable { ch.Close(); });
    base::Error err = ch.Send(1, ctx);
    EXPECT_EQ(err, c.want) << err.Message();
    EXPECT_TRUE(base::Wrap("send output", err).Is(c.want));
    EXPECT_EQ(ch.Size(), 1u);
    cancel();
  }

  // An ended context does not stop a send that has room.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(5, ctx).ok());
  EXPECT_EQ(ch.Send(6, ctx), base::ErrCanceled);
}

TEST(Channel, ReceiveGivesUpOnAbortOrContextEnd) {
  Channel<int> ch(1);
  int v = -1;
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 2ms);
    EXPECT_EQ(ch.Receive(v, ctx), RecvStatus::kAborted);
    EXPECT_EQ(ctx.Err(), base::ErrDeadlineExceeded);
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    base::Timer t = base::Timer::AfterFunc(2ms, cancel);
    EXPECT_EQ(ch.Receive(v, ctx), RecvStatus::kAborted);
    EXPECT_EQ(ctx.Err(), base::ErrCanceled);
    // A queued item is still handed out to an ended context.
    ch.Send(7);
    EXPECT_EQ(ch.Receive(v, ctx), RecvStatus::kOk);
    EXPECT_EQ(v, 7);
  }
  {
    Signal abort;
    base::Timer t = base::Timer::AfterFunc(2ms, [abort]() mutable { abort.Raise(); });
    EXPECT_EQ(ch.Receive(v, abort), RecvStatus::kAborted);
  }
  EXPECT_EQ(v, 7) << "an aborted receive leaves its output alone";
}

TEST(Channel, ClosedSignalAndContextWorkWithWaitAny) {
  Channel<int> ch(1);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 1h);
  EXPECT_EQ(base::WaitAny({ch.ClosedSignal(), ctx.Done()}, Clock::now() + 1ms), -1);
  base::Timer t = base::Timer::AfterFunc(1ms, [ch]() mutable { ch.Close(); });
  EXPECT_EQ(base::WaitAny({ctx.Done(), ch.ClosedSignal()}, Clock::now() + kPatience), 1);
  cancel();
  EXPECT_EQ(base::WaitAny({ctx.Done(), ch.ClosedSignal()}), 0);
}

// Many producers and consumers, each using one of the blocking styles.
enum class Style { kPlain, kSignal, kContext, kTry };

struct Mpmc {
  size_t capacity;
  int producers, consumers, itemsPerProducer;
};

void PrintTo(const Mpmc& p, std::ostream* os) {
  *os << "capacity=" << p.capacity << " producers=" << p.producers << " consumers=" << p.consumers
      << " items/producer=" << p.itemsPerProducer;
}

class ChannelMpmc : public testing::TestWithParam<Mpmc> {};

TEST_P(ChannelMpmc, EveryItemArrivesExactlyOnceAndInEachProducersOrder) {
  const Mpmc p = GetParam();
  Channel<uint64_t> ch(p.capacity);
  Signal never;
  auto [ctx, cancel] = base::WithCancel(Context::Background());

  std::vector<std::thread> producers;
  for (int id = 0; id < p.producers; id++) {
    producers.emplace_back([&, id] {
      Style style = static_cast<Style>(id % 4);
      for (uint64_t seq = 0; seq < static_cast<uint64_t>(p.itemsPerProducer); seq++) {
        uint64_t v = (static_cast<uint64_t>(id) << 32) | seq;
        switch (style) {
          case Style::kPlain: ASSERT_TRUE(ch.Send(v)); break;
          case Style::kSignal: ASSERT_EQ(ch.Send(v, never), SendStatus::kSent); break;
          case Style::kContext: ASSERT_TRUE(ch.Send(v, ctx).ok()); break;
          case Style::kTry:
            for (SendStatus s; (s = ch.TrySend(v)) != SendStatus::kSent;) {
              ASSERT_EQ(s, SendStatus::kFull);
              std::this_thread::yield();
            }
            break;
        }
      }
    });
  }

  std::vector<std::vector<uint64_t>> got(p.consumers);
  std::vector<std::thread> consumers;
  for (int id = 0; id < p.consumers; id++) {
    consumers.emplace_back([&, id] {
      Style style = static_cast<Style>((id + 1) % 4);
      auto& mine = got[id];
      for (;;) {
        uint64_t v = 0;
        if (style == Style::kPlain) {
          auto item = ch.Receive();
          if (!item) return;
          v = *item;
        } else if (style == Style::kTry) {
          auto item = ch.TryReceive();
          if (!item) {
            if (ch.IsClosed() && ch.Size() == 0) return;  // nothing can arrive after the close
            std::this_thread::yield();
            continue;
          }
          v = *item;
        } else {
          RecvStatus s = style == Style::kSignal ? ch.Receive(v, never) : ch.Receive(v, ctx);
          if (s == RecvStatus::kClosed) return;
          ASSERT_EQ(s, RecvStatus::kOk);
        }
        mine.push_back(v);
      }
    });
  }

  for (auto& th : producers) th.join();
  EXPECT_TRUE(ch.Close());
  for (auto& th : consumers) th.join();
  cancel();

  std::set<uint64_t> all;
  size_t total = 0;
  for (const auto& mine : got) {
    std::vector<int64_t> lastSeq(p.producers, -1);
    for (uint64_t v : mine) {
      int producer = static_cast<int>(v >> 32);
      int64_t seq = static_cast<int64_t>(v & 0xffffffff);
      ASSERT_LT(producer, p.producers);
      ASSERT_GT(seq, lastSeq[producer]) << "a consumer saw producer " << producer << " out of order";
      lastSeq[producer] = seq;
      all.insert(v);
    }
    total += mine.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(p.producers) * p.itemsPerProducer) << "lost or duplicated items";
  EXPECT_EQ(all.size(), total) << "duplicated items";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ChannelMpmc,
                         testing::Values(Mpmc{1, 4, 4, 2000}, Mpmc{3, 4, 4, 2000}, Mpmc{64, 8, 3, 1000},
                                         Mpmc{2, 1, 8, 4000}, Mpmc{2, 8, 1, 1000}),
                         [](const testing::TestParamInfo<Mpmc>& info) {
                           const Mpmc& p = info.param;
                           return "cap" + std::to_string(p.capacity) + "_p" + std::to_string(p.producers) + "_c" +
                                  std::to_string(p.consumers);
                         });

TEST(Channel, CloseWakesEveryBlockedSender) {
  for (int iter = 0; iter < 50; iter++) {
    Channel<int> ch(2);
    ch.Send(-1);
    ch.Send(-2);
    constexpr int kSenders = 6;
    std::atomic<int> closedSeen{0}, closeWins{0}, started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; i++) {
      threads.emplace_back([&, i] {
        started++;
        bool closed = false;
        switch (i % 3) {
          case 0: closed = !ch.Send(i); break;
          case 1: closed = ch.Send(i, Signal()) == SendStatus::kClosed; break;
          case 2: closed = ch.Send(i, Context::Background()) == base::ErrChannelClosed; break;
        }
        if (closed) closedSeen++;
      });
    }
    while (started.load() < kSenders) std::this_thread::yield();
    spinFor(std::chrono::microseconds(iter * 10));
    for (int i = 0; i < 3; i++) {
      threads.emplace_back([&] {
        if (ch.Close()) closeWins++;
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(closeWins.load(), 1);
    ASSERT_EQ(closedSeen.load(), kSenders) << "a blocked sender got in after the close or stayed blocked";
    EXPECT_EQ(ch.Receive(), -1);
    EXPECT_EQ(ch.Receive(), -2);
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
}

TEST(Channel, CloseWakesEveryBlockedReceiver) {
  for (int iter = 0; iter < 50; iter++) {
    Channel<int> ch(4);
    constexpr int kReceivers = 6;
    std::atomic<int> closedSeen{0}, started{0};
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 1h);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReceivers; i++) {
      threads.emplace_back([&, i] {
        started++;
        int v;
        bool closed = false;
        switch (i % 3) {
          case 0: closed = !ch.Receive().has_value(); break;
          case 1: closed = ch.Receive(v, Signal()) == RecvStatus::kClosed; break;
          case 2: closed = ch.Receive(v, ctx) == RecvStatus::kClosed; break;
        }
        if (closed) closedSeen++;
      });
    }
    while (started.load() < kReceivers) std::this_thread::yield();
    spinFor(std::chrono::microseconds(iter * 10));
    EXPECT_TRUE(ch.Close());
    for (auto& th : threads) th.join();
    ASSERT_EQ(closedSeen.load(), kReceivers);
    cancel();
  }
}

TEST(Channel, CloseRacingWithTrafficLosesAndDuplicatesNothing) {
  std::mt19937 rng(21);
  for (int iter = 0; iter < 60; iter++) {
    Channel<uint64_t> ch(1 + rng() % 4);
    constexpr int kProducers = 3, kConsumers = 3;
    std::atomic<uint64_t> sentSum{0}, sentCount{0}, recvSum{0}, recvCount{0};
    std::atomic<int> closeWins{0};
    std::vector<std::thread> threads;
    // Producer 0 blocks plainly, 1 blocks with an abort signal, 2 never blocks.
    for (int id = 0; id < kProducers; id++) {
      threads.emplace_back([&, id] {
        Signal never;
        for (uint64_t n = 1;; n++) {
          uint64_t v = n * kProducers + static_cast<uint64_t>(id);
          SendStatus s = id == 0   ? (ch.Send(v) ? SendStatus::kSent : SendStatus::kClosed)
                         : id == 1 ? ch.Send(v, never)
                                   : ch.TrySend(v);
          if (s == SendStatus::kClosed) return;
          if (s == SendStatus::kFull) {
            std::this_thread::yield();
            continue;
          }
          sentSum += v;
          sentCount++;
        }
      });
    }
    for (int id = 0; id < kConsumers; id++) {
      threads.emplace_back([&, id] {
        Signal never;
        for (;;) {
          uint64_t v;
          if (id == 0) {
            auto item = ch.Receive();
            if (!item) return;
            v = *item;
          } else if (ch.Receive(v, never) == RecvStatus::kClosed) {
            return;
          }
          recvSum += v;
          recvCount++;
        }
      });
    }
    auto delay = std::chrono::microseconds(rng() % 2000);
    for (int i = 0; i < 3; i++) {
      threads.emplace_back([&, delay] {
        spinFor(delay);
        if (ch.Close()) closeWins++;
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(closeWins.load(), 1);
    ASSERT_EQ(recvCount.load(), sentCount.load()) << "iteration " << iter;
    ASSERT_EQ(recvSum.load(), sentSum.load()) << "iteration " << iter;
  }
}

TEST(Channel, AbortRacingWithFreeSpaceEitherSendsOrLeavesNoTrace) {
  std::mt19937 rng(8);
  int sent = 0, gaveUp = 0;
  for (int iter = 0; iter < 300; iter++) {
    Channel<int> ch(1);
    ch.Send(1);
    // Odd iterations give up through a context, even ones through a signal.
    bool viaContext = iter % 2;
    Signal abort;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    SendStatus result = SendStatus::kClosed;
    auto d1 = std::chrono::microseconds(rng() % 100), d2 = std::chrono::microseconds(rng() % 100);
    std::thread sender([&, c = ctx] {
      if (!viaContext) {
        result = ch.Send(2, abort);
        return;
      }
      base::Error err = ch.Send(2, c);
      EXPECT_TRUE(err.ok() || err == base::ErrCanceled) << err.Message();
      result = err.ok() ? SendStatus::kSent : SendStatus::kFull;
    });
    std::thread aborter([&, cancel = cancel] {
      spinFor(d1);
      if (viaContext) cancel();
      else abort.Raise();
    });
    std::optional<int> taken;
    std::thread receiver([&] {
      spinFor(d2);
      taken = ch.TryReceive();
    });
    sender.join();
    aborter.join();
    receiver.join();
    ASSERT_NE(result, SendStatus::kClosed);
    // Everything ever queued is either taken or still queued.
    std::vector<int> left;
    while (auto v = ch.TryReceive()) left.push_back(*v);
    size_t total = left.size() + (taken ? 1 : 0);
    ASSERT_EQ(total, result == SendStatus::kSent ? 2u : 1u) << "iteration " << iter;
    (result == SendStatus::kSent ? sent : gaveUp)++;
  }
  EXPECT_GT(sent + gaveUp, 0);
}

TEST(Channel, ReceiveDeadlineRacingWithSendNeverLosesTheItem) {
  std::mt19937 rng(9);
  for (int iter = 0; iter < 300; iter++) {
    Channel<int> ch(1);
    auto timeout = std::chrono::microseconds(rng() % 150);
    auto spin = std::chrono::microseconds(rng() % 150);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), timeout);
    RecvStatus status = RecvStatus::kClosed;
    int v = 0;
    std::thread receiver([&, c = ctx] { status = ch.Receive(v, c); });
    std::thread sender([&] {
      spinFor(spin);
      ASSERT_EQ(ch.TrySend(42), SendStatus::kSent);
    });
    receiver.join();
    sender.join();
    cancel();
    if (status == RecvStatus::kOk) {
      ASSERT_EQ(v, 42);
      ASSERT_EQ(ch.Size(), 0u);
    } else {
      ASSERT_EQ(status, RecvStatus::kAborted);
      ASSERT_EQ(ch.TryReceive(), 42) << "the item stays queued for the next receiver";
    }
  }
}

}  // namespace
