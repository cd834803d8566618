#include "internal/base/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Signal;

// Generous bound for waits that must end; only a hang ever reaches it.
constexpr auto kPatience = 10s;

void spinFor(std::chrono::nanoseconds d) {
  for (auto until = base::Clock::now() + d; base::Clock::now() < until;) {
  }
}

TEST(Signal, RaisesOnceAndStaysRaised) {
  Signal s;
  EXPECT_FALSE(s.IsRaised());
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_FALSE(s.WaitUntil(base::Clock::now() - 1s));
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.IsRaised());
  s.Wait();
  EXPECT_TRUE(s.WaitFor(0ns));
  EXPECT_TRUE(s.WaitUntil(base::Clock::now() - 1s));

  // Copies share one state.
  Signal a, b = a;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == Signal());
  EXPECT_TRUE(b.Raise());
  EXPECT_TRUE(a.IsRaised());
  EXPECT_FALSE(a.Raise());
}

TEST(Signal, ExactlyOneOfManyRacingRaisesWins) {
  for (int iter = 0; iter < 200; iter++) {
    Signal s;
    std::atomic<int> winners{0};
    std::atomic<int> callbackRuns{0};
    s.Subscribe([&] { callbackRuns++; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&] {
        if (s.Raise()) winners++;
        // Whoever returns from Raise sees the signal raised.
        EXPECT_TRUE(s.IsRaised());
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(callbackRuns.load(), 1);
  }
}

TEST(Signal, RaiseWakesEveryWaiter) {
  Signal s, allWaiting;
  constexpr int kWaiters = 12;
  std::atomic<int> woken{0}, started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; t++) {
    threads.emplace_back([&, t] {
      started++;
      if (t % 3 == 0) s.Wait();
      else if (t % 3 == 1) EXPECT_TRUE(s.WaitFor(kPatience));
      else EXPECT_TRUE(s.WaitUntil(base::Clock::now() + kPatience));
      woken++;
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  s.Raise();
  for (auto& th : threads) th.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Signal, SubscribeRunsOnRaiseOrAtOnce) {
  Signal s;
  int early = 0, removed = 0, late = 0;
  uint64_t id1 = s.Subscribe([&] { early++; });
  uint64_t id2 = s.Subscribe([&] { removed++; });
  EXPECT_NE(id1, 0u);
  EXPECT_NE(id2, 0u);
  EXPECT_NE(id1, id2);
  s.Unsubscribe(id2);
  s.Unsubscribe(id2);  // twice is harmless
  EXPECT_EQ(early, 0);
  s.Raise();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(removed, 0);
  // After the raise a subscription runs at once, on this thread, and returns 0.
  EXPECT_EQ(s.Subscribe([&] { late++; }), 0u);
  EXPECT_EQ(late, 1);
  s.Unsubscribe(0);
  s.Unsubscribe(id1);
  s.Raise();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
}

TEST(Signal, CallbacksMayUseSignalsReentrantly) {
  Signal a, b, c;
  int ran = 0;
  uint64_t self = 0;
  // A callback that raises another signal, subscribes to its own (raised)
  // signal and unsubscribes itself must not deadlock.
  a.Subscribe([&] { b.Raise(); });
  b.Subscribe([&] { a.Subscribe([&] { ran++; }); });
  self = c.Subscribe([&] { c.Unsubscribe(self); ran += 10; });
  a.Subscribe([&] { c.Raise(); });
  a.Raise();
  EXPECT_TRUE(b.IsRaised());
  EXPECT_TRUE(c.IsRaised());
  EXPECT_EQ(ran, 11);
}

TEST(Signal, SubscribeAndUnsubscribeRaceWithRaise) {
  constexpr int kSubscribers = 6;
  std::mt19937 rng(7);
  for (int iter = 0; iter < 300; iter++) {
    Signal s;
    // Each counter is shared with its callback so a late run never touches freed memory.
    std::vector<std::shared_ptr<std::atomic<int>>> runs;
    for (int i = 0; i < kSubscribers; i++) runs.push_back(std::make_shared<std::atomic<int>>(0));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubscribers; i++) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto counter = runs[i];
        uint64_t id = s.Subscribe([counter] { (*counter)++; });
        if (id == 0) {
          EXPECT_EQ(counter->load(), 1) << "a late subscription runs before Subscribe returns";
        }
        if (i % 2 == 1) s.Unsubscribe(id);
      });
    }
    auto delay = std::chrono::nanoseconds(rng() % 20000);
    threads.emplace_back([&, delay] {
      while (!go.load()) std::this_thread::yield();
      spinFor(delay);
      s.Raise();
    });
    go = true;
    for (auto& th : threads) th.join();
    for (int i = 0; i < kSubscribers; i++) {
      int n = runs[i]->load();
      if (i % 2 == 0) ASSERT_EQ(n, 1) << "subscriber " << i << " kept its subscription";
      else ASSERT_LE(n, 1) << "subscriber " << i;
    }
    // Nothing runs again later.
    s.Raise();
    for (int i = 0; i < kSubscribers; i++) ASSERT_LE(runs[i]->load(), 1);
  }
}

// A waiter may drop the signal the moment it wakes, while the raising thread
// is still inside Raise (a server waits for "drained" and then goes, say):
// Raise must not touch the object it was called on after the wake-up.
TEST(Signal, AWaiterMayDropTheSignalAsSoonAsItWakes) {
  for (int i = 0; i < 200; i++) {
    auto owned = std::make_unique<Signal>();
    Signal* raiser = owned.get();
    std::thread t([raiser] { raiser->Raise(); });
    owned->Wait();
    owned.reset();
    t.join();
  }
}

TEST(Signal, NeverIsNeverRaised) {
  Signal n = Signal::Never();
  EXPECT_EQ(n, Signal::Never());
  EXPECT_FALSE(n.Raise());
  EXPECT_FALSE(n.IsRaised());
  EXPECT_FALSE(n.WaitFor(2ms));
  bool ran = false;
  uint64_t id = n.Subscribe([&] { ran = true; });
  EXPECT_NE(id, 0u);
  n.Unsubscribe(id);
  EXPECT_FALSE(ran);
  EXPECT_EQ(base::WaitAny({n, Signal::Never()}, base::Clock::now() + 2ms), -1);
}

TEST(WaitAny, ReturnsTheFirstRaisedInArgumentOrder) {
  Signal a, b, c;
  EXPECT_EQ(base::WaitAny({a, b, c}, base::Clock::now() + 2ms), -1);
  EXPECT_EQ(base::WaitAny({}, base::Clock::now() + 1ms), -1);
  c.Raise();
  EXPECT_EQ(base::WaitAny({a, b, c}), 2);
  b.Raise();
  EXPECT_EQ(base::WaitAny({a, b, c}), 1);
  EXPECT_EQ(base::WaitAny({c, b}), 0);
  // A raised signal wins even when the deadline has already passed.
  EXPECT_EQ(base::WaitAny({a, b}, base::Clock::now() - 1s), 1);
  // The same signal twice is fine.
  EXPECT_EQ(base::WaitAny({a, a, c, c}), 2);
}

TEST(WaitAny, WakesForASignalRaisedByAnotherThread) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 200; iter++) {
    std::vector<Signal> sigs(5);
    sigs[4] = Signal::Never();
    int pick = static_cast<int>(rng() % 4);
    auto spin = std::chrono::nanoseconds(rng() % 50000);
    std::thread raiser([&] {
      spinFor(spin);
      sigs[pick].Raise();
    });
    int got = iter % 2 ? base::WaitAny(sigs) : base::WaitAny(sigs, base::Clock::now() + kPatience);
    raiser.join();
    ASSERT_EQ(got, pick);
  }
}

TEST(Signal, ReleasesCallbacksOnceRunOrRemoved) {
  // Callbacks often own other state (a context, a queue); a long-lived signal
  // must not keep it alive after the callback ran or was unsubscribed.
  Signal s;
  auto ranToken = std::make_shared<int>(0), removedToken = std::make_shared<int>(0);
  std::weak_ptr<int> ran = ranToken, removed = removedToken;
  s.Subscribe([t = std::move(ranToken)] {});
  uint64_t id = s.Subscribe([t = std::move(removedToken)] {});
  EXPECT_FALSE(ran.expired());
  s.Unsubscribe(id);
  EXPECT_TRUE(removed.expired());
  EXPECT_FALSE(ran.expired());
  s.Raise();
  EXPECT_TRUE(ran.expired());
}

}  // namespace
