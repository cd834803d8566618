#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/timer.hpp"
#include "tests/base/error_printer.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using base::ErrCanceled;
using base::ErrDeadlineExceeded;

constexpr auto kPatience = 10s;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Done().WaitFor(1ms));
  EXPECT_TRUE(base::SleepContext(bg, 1ms).ok());
  EXPECT_TRUE(Context().Err().ok());
}

TEST(Context, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  Context copy = ctx;
  cancel();
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(copy.Done().IsRaised());
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
  cancel();  // a no-op
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, CancelReachesChildrenAndGrandchildrenButNotParentsOrSiblings) {
  auto [root, cancelRoot] = base::WithCancel(Context::Background());
  auto [a, cancelA] = base::WithCancel(root);
  auto [b, cancelB] = base::WithCancel(root);
  auto [a1, cancelA1] = base::WithCancel(a);
  auto [a2, cancelA2] = base::WithTimeout(a, 1h);
  auto [a1x, cancelA1x] = base::WithCancel(a1);

  cancelA();
  for (const Context* c : {&a, &a1, &a2, &a1x}) {
    EXPECT_TRUE(c->IsDone());
    EXPECT_EQ(c->Err(), ErrCanceled);
  }
  EXPECT_FALSE(root.IsDone());
  EXPECT_FALSE(b.IsDone());

  cancelRoot();
  EXPECT_EQ(root.Err(), ErrCanceled);
  EXPECT_EQ(b.Err(), ErrCanceled);
  cancelB();
  cancelA1();
  cancelA2();
  cancelA1x();
}

TEST(Context, DeadlineEndsWithDeadlineExceededRecognisableInsideAWrap) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 3ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ASSERT_TRUE(ctx.Done().WaitFor(kPatience));
  EXPECT_GE(Clock::now(), *ctx.Deadline()) << "never early";
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");

  base::Error wrapped = base::Wrap("get session", base::Wrap("do request", ctx.Err()));
  EXPECT_TRUE(wrapped.Is(ErrDeadlineExceeded));
  EXPECT_FALSE(wrapped.Is(ErrCanceled));
  EXPECT_EQ(wrapped.Message(), "get session: do request: context deadline exceeded");

  // Cancel after the end changes nothing.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);

  auto [c2, cancel2] = base::WithCancel(Context::Background());
  cancel2();
  base::Error w2 = base::Wrap("join signaling room", c2.Err());
  EXPECT_TRUE(w2.Is(ErrCanceled));
  EXPECT_FALSE(w2.Is(ErrDeadlineExceeded));
}

TEST(Context, AChildDeadlineBeforeTheParentsApplies) {
  auto [parent, cancelParent] = base::WithTimeout(Context::Background(), 1h);
  auto at = Clock::now() + 1ms;
  auto [sooner, cancelSooner] = base::WithDeadline(parent, at);
  EXPECT_EQ(sooner.Deadline(), at);
  ASSERT_TRUE(sooner.Done().WaitFor(kPatience));
  EXPECT_EQ(sooner.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(parent.IsDone());
  cancelParent();
  cancelSooner();
}

TEST(Context, AParentDeadlineBeforeTheChildsEndsTheChild) {
  auto [parent, cancelParent] = base::WithTimeout(Context::Background(), 3ms);
  auto [later, cancelLater] = base::WithTimeout(parent, 1h);
  auto [inherits, cancelInherits] = base::WithCancel(parent);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(inherits.Deadline(), parent.Deadline());
  // Siblings are ended one after another, so each is waited for on its own.
  ASSERT_TRUE(later.Done().WaitFor(kPatience));
  ASSERT_TRUE(inherits.Done().WaitFor(kPatience));
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(inherits.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(parent.Err(), ErrDeadlineExceeded);
  cancelParent();
  cancelLater();
  cancelInherits();
}

TEST(Context, ChildOfAnEndedParentIsDoneAtOnce) {
  auto [canceled, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto [expired, cancelExpired] = base::WithTimeout(Context::Background(), 0ns);

  struct Case {
    const char* name;
    Context parent;
    base::Error want;
  } cases[] = {
      {"canceled parent", canceled, ErrCanceled},
      {"expired parent", expired, ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.parent.Done().WaitFor(kPatience));
    auto [child, cancelChild] = base::WithCancel(c.parent);
    EXPECT_TRUE(child.IsDone());
    EXPECT_EQ(child.Err(), c.want);
    // A child with its own (later) deadline reports the parent's reason.
    auto [timed, cancelTimed] = base::WithTimeout(c.parent, 1h);
    EXPECT_TRUE(timed.IsDone());
    EXPECT_EQ(timed.Err(), c.want);
    // Even with a deadline that has passed already, the parent's reason wins.
    auto [pastChild, cancelPast] = base::WithDeadline(c.parent, Clock::now() - 1s);
    EXPECT_EQ(pastChild.Err(), c.want);
    cancelChild();
    cancelTimed();
    cancelPast();
  }
  cancelExpired();
}

TEST(Context, ANonPositiveTimeoutEndsAtOnce) {
  const std::chrono::nanoseconds timeouts[] = {0ns, -1ns, -1h, std::chrono::nanoseconds::min()};
  for (auto timeout : timeouts) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), timeout);
    EXPECT_TRUE(ctx.IsDone()) << timeout.count();
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << timeout.count();
    cancel();
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  }
}

TEST(Context, HugeTimeoutsDoNotWrapIntoThePast) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.IsDone());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GT(*ctx.Deadline(), Clock::now() + 24h * 365 * 100);
  EXPECT_FALSE(ctx.Done().WaitFor(2ms));
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, SleepContext) {
  EXPECT_TRUE(base::SleepContext(Context::Background(), 0ns).ok());
  EXPECT_TRUE(base::SleepContext(Context::Background(), -1s).ok());

  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(base::SleepContext(ctx, 1h), ErrCanceled) << "an ended context returns at once";
    EXPECT_EQ(base::SleepContext(ctx, 0ns), ErrCanceled);
  }
  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    base::Timer t = base::Timer::AfterFunc(2ms, cancel);
    EXPECT_EQ(base::SleepContext(ctx, std::chrono::nanoseconds::max()), ErrCanceled);
  }
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 2ms);
    EXPECT_EQ(base::SleepContext(ctx, 1h), ErrDeadlineExceeded);
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 1h);
    EXPECT_TRUE(base::SleepContext(ctx, 1ms).ok());
    cancel();
  }
}

TEST(Context, CancelWakesEveryWaiter) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto [child, cancelChild] = base::WithCancel(ctx);
  constexpr int kWaiters = 10;
  std::atomic<int> started{0}, canceledSeen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; i++) {
    threads.emplace_back([&, i] {
      started++;
      const Context& c = i % 2 ? ctx : child;
      if (base::SleepContext(c, kPatience) == ErrCanceled) canceledSeen++;
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  cancel();
  for (auto& th : threads) th.join();
  EXPECT_EQ(canceledSeen.load(), kWaiters);
  cancelChild();
}

TEST(Context, ConcurrentCancelsAndNewChildrenAllEndCanceled) {
  for (int iter = 0; iter < 100; iter++) {
    auto [root, cancelRoot] = base::WithCancel(Context::Background());
    std::vector<std::pair<Context, base::CancelFunc>> children;
    for (int i = 0; i < 4; i++) children.push_back(base::WithCancel(root));
    std::vector<std::pair<Context, base::CancelFunc>> grandchildren;
    for (auto& [c, cc] : children) {
      for (int i = 0; i < 3; i++) grandchildren.push_back(i == 0 ? base::WithTimeout(c, 1h) : base::WithCancel(c));
    }

    std::atomic<bool> go{false};
    std::vector<std::pair<Context, base::CancelFunc>> lateChildren;
    std::vector<std::thread> threads;
    // Several threads cancel the same contexts at once.
    for (int t = 0; t < 3; t++) {
      threads.emplace_back([&, cancel = cancelRoot] {
        while (!go.load()) std::this_thread::yield();
        cancel();
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (auto& [c, cc] : children) cc();
    });
    // Meanwhile another thread keeps deriving from the root.
    threads.emplace_back([&, r = root] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; i++) lateChildren.push_back(base::WithCancel(r));
    });
    go = true;
    for (auto& th : threads) th.join();

    for (auto* group : {&children, &grandchildren, &lateChildren}) {
      for (auto& [c, cc] : *group) {
        ASSERT_TRUE(c.IsDone()) << "iteration " << iter;
        ASSERT_EQ(c.Err(), ErrCanceled) << "iteration " << iter;
        cc();
      }
    }
    ASSERT_EQ(root.Err(), ErrCanceled);
  }
}

TEST(Context, DeadlineRacingWithCancelEndsOnceWithAStableReason) {
  std::mt19937 rng(11);
  int canceledCount = 0, expiredCount = 0;
  for (int iter = 0; iter < 300; iter++) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 200));
    auto [child, cancelChild] = base::WithCancel(ctx);
    auto spin = std::chrono::microseconds(rng() % 200);
    std::thread canceler([&, cancel = cancel] {
      for (auto until = Clock::now() + spin; Clock::now() < until;) {
      }
      cancel();
    });
    ASSERT_TRUE(child.Done().WaitFor(kPatience));
    canceler.join();
    base::Error first = ctx.Err();
    ASSERT_TRUE(first == ErrCanceled || first == ErrDeadlineExceeded) << first.Message();
    ASSERT_EQ(child.Err(), first) << "the child ends for its parent's reason";
    ASSERT_TRUE(base::SleepContext(ctx, 0ns) == first);
    (first == ErrCanceled ? canceledCount : expiredCount)++;
    cancelChild();
  }
  EXPECT_GT(canceledCount + expiredCount, 0);
}

TEST(Context, ContextsDroppedWithoutCancelAreFreed) {
  // A parent that is never cancelled must not be kept alive by the way its
  // children listen to it. The token lives as long as the parent's Done signal.
  std::weak_ptr<int> parentAlive, childAlive;
  {
    auto token = std::make_shared<int>(0);
    auto childToken = std::make_shared<int>(0);
    parentAlive = token;
    childAlive = childToken;
    auto [parent, cancelParent] = base::WithCancel(Context::Background());
    auto [child, cancelChild] = base::WithCancel(parent);
    auto [timed, cancelTimed] = base::WithTimeout(parent, 1h);
    auto [grandchild, cancelGrandchild] = base::WithCancel(child);
    parent.Done().Subscribe([token] {});
    child.Done().Subscribe([childToken] {});
    cancelTimed();  // one of them is cancelled, the others are just dropped
  }
  EXPECT_TRUE(parentAlive.expired()) << "the parent context leaked";
  EXPECT_TRUE(childAlive.expired()) << "the child context leaked";
}

}  // namespace
