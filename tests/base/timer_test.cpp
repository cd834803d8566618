#include "internal/base/timer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Signal;
using base::Timer;

constexpr auto kPatience = 10s;

void spinFor(std::chrono::nanoseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until;) {
  }
}

// Timers fire one by one in deadline order on one thread, so once a timer due
// at `at` (or later) has run, every timer due earlier has run or was stopped.
void WaitForTimersDueBy(base::TimePoint at) {
  Signal passed;
  Timer::At(at, [passed]() mutable { passed.Raise(); });
  ASSERT_TRUE(passed.WaitFor(kPatience));
}

TEST(Timer, AfterFuncRunsTheCallbackOnce) {
  std::atomic<int> runs{0};
  Signal done;
  auto start = Clock::now();
  Timer::AfterFunc(3ms, [&] {
    runs++;
    done.Raise();
  });
  ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_GE(Clock::now() - start, 3ms) << "never early";
  WaitForTimersDueBy(Clock::now() + 1ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timer, AfterRaisesItsFiredSignal) {
  Timer t = Timer::After(2ms);
  EXPECT_TRUE(t.Fired().WaitFor(kPatience));
  EXPECT_FALSE(t.Stop()) << "already fired";
  // Non-positive delays fire promptly.
  EXPECT_TRUE(Timer::After(0ns).Fired().WaitFor(kPatience));
  EXPECT_TRUE(Timer::After(-1h).Fired().WaitFor(kPatience));
  EXPECT_TRUE(Timer::After(std::chrono::nanoseconds::min()).Fired().WaitFor(kPatience));
}

// Keeps the timer thread busy until released, so that timers armed meanwhile
// cannot fire however slowly the test runs.
class TimerThreadHold {
 public:
  TimerThreadHold() {
    Timer::AfterFunc(0ns, [holding = holding_, release = release_]() mutable {
      holding.Raise();
      release.WaitFor(kPatience);
    });
    EXPECT_TRUE(holding_.WaitFor(kPatience));
  }
  ~TimerThreadHold() { Release(); }
  void Release() { release_.Raise(); }

 private:
  Signal holding_, release_;
};

TEST(Timer, StopBeforeFiringCancelsTheCallback) {
  std::atomic<int> runs{0};
  TimerThreadHold hold;
  Timer t = Timer::AfterFunc(0ns, [&] { runs++; });
  Timer after = Timer::After(0ns);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop()) << "a second stop has nothing to stop";
  EXPECT_TRUE(after.Stop());
  hold.Release();
  WaitForTimersDueBy(Clock::now());
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(after.Fired().IsRaised());
  EXPECT_FALSE(Timer().Stop()) << "an empty timer";
}

TEST(Timer, HugeDelaysDoNotWrapIntoThePast) {
  std::atomic<int> runs{0};
  Timer far = Timer::AfterFunc(std::chrono::nanoseconds::max(), [&] { runs++; });
  Timer far2 = Timer::AfterFunc(std::chrono::hours(2562047), [&] { runs++; });
  Timer farAfter = Timer::After(std::chrono::nanoseconds::max());
  WaitForTimersDueBy(Clock::now() + 5ms);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(farAfter.Fired().IsRaised());
  EXPECT_TRUE(far.Stop());
  EXPECT_TRUE(far2.Stop());
  EXPECT_TRUE(farAfter.Stop());
}

TEST(Timer, StopRacingWithFiringAgreesWithWhatHappened) {
  std::mt19937 rng(3);
  int stoppedCount = 0, firedCount = 0;
  for (int iter = 0; iter < 400; iter++) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto delay = std::chrono::microseconds(rng() % 300);
    // The callback takes a while, so some stops land while it runs: those must
    // report that it ran.
    Timer t = Timer::AfterFunc(delay, [runs] {
      (*runs)++;
      spinFor(50us);
    });
    // Timer wake-up takes from microseconds to milliseconds on a busy machine.
    spinFor(std::chrono::microseconds(rng() % 1500));
    bool stopped = t.Stop();
    WaitForTimersDueBy(Clock::now() + delay);
    ASSERT_EQ(runs->load(), stopped ? 0 : 1) << "iteration " << iter;
    (stopped ? stoppedCount : firedCount)++;
  }
  // Both outcomes occurred, so the race was really exercised.
  EXPECT_GT(stoppedCount, 0);
  EXPECT_GT(firedCount, 0);
}

TEST(Timer, StopWhileTheCallbackRunsReportsThatItRan) {
  Signal started, stopReturned;
  std::atomic<int> runs{0};
  Timer t = Timer::AfterFunc(0ns, [&] {
    runs++;
    started.Raise();
    stopReturned.WaitFor(kPatience);
  });
  ASSERT_TRUE(started.WaitFor(kPatience));
  EXPECT_FALSE(t.Stop());
  stopReturned.Raise();
  WaitForTimersDueBy(Clock::now());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timer, ManyThreadsArmingAndStoppingLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kTimersPerThread = 300;
  std::atomic<int> fired{0}, stoppedOk{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<Timer> mine;
      for (int i = 0; i < kTimersPerThread; i++) {
        mine.push_back(Timer::AfterFunc(std::chrono::microseconds(rng() % 500), [&] { fired++; }));
        if (rng() % 2) {
          size_t victim = rng() % mine.size();
          if (mine[victim].Stop()) stoppedOk++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  WaitForTimersDueBy(Clock::now() + 1ms);
  EXPECT_EQ(fired.load() + stoppedOk.load(), kThreads * kTimersPerThread);
}

TEST(Timer, FiresInDeadlineOrderAndTiesInCreationOrder) {
  constexpr int kTimers = 200;
  // Deadlines passing during the set-up must not let a later timer run before an earlier one.
  TimerThreadHold hold;

  std::mutex mu;
  std::vector<int> order;
  auto start = Clock::now();
  std::vector<int> slots(kTimers);
  for (int i = 0; i < kTimers; i++) slots[i] = i / 4;  // four timers share each deadline
  std::shuffle(slots.begin(), slots.end(), std::mt19937(5));
  std::vector<std::pair<int, int>> expected;  // (deadline slot, creation index)
  for (int k = 0; k < kTimers; k++) {
    expected.emplace_back(slots[k], k);
    Timer::At(start + std::chrono::microseconds(10 * slots[k]), [&, k] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(k);
    });
  }
  hold.Release();
  WaitForTimersDueBy(start + std::chrono::microseconds(10 * kTimers));

  std::sort(expected.begin(), expected.end());
  std::vector<int> want;
  for (auto& e : expected) want.push_back(e.second);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, want);
}

TEST(Timer, AnEarlierTimerArmedLaterStillFiresFirst) {
  std::atomic<int> lateRuns{0};
  Timer late = Timer::AfterFunc(1h, [&] { lateRuns++; });
  // The timer thread is asleep until the 1 h deadline; a new earlier timer must wake it.
  EXPECT_TRUE(Timer::After(1ms).Fired().WaitFor(kPatience));
  EXPECT_TRUE(late.Stop());
  EXPECT_EQ(lateRuns.load(), 0);
}

TEST(Timer, CallbacksMayArmAndStopTimers) {
  Signal second;
  std::atomic<int> victimRuns{0};
  Timer victim = Timer::AfterFunc(1h, [&] { victimRuns++; });
  std::atomic<bool> stopResult{false};
  Timer::AfterFunc(1ms, [&] {
    stopResult = victim.Stop();
    Timer::AfterFunc(1ms, [second]() mutable { second.Raise(); });
  });
  ASSERT_TRUE(second.WaitFor(kPatience));
  EXPECT_TRUE(stopResult.load());
  EXPECT_EQ(victimRuns.load(), 0);
}

TEST(Timer, SleepForEndsEarlyOnlyWhenAborted) {
  Signal never;
  EXPECT_TRUE(base::SleepFor(2ms, never));
  EXPECT_TRUE(base::SleepFor(0ns, never));

  Signal raised;
  raised.Raise();
  EXPECT_FALSE(base::SleepFor(1h, raised));

  Signal abort;
  Timer t = Timer::AfterFunc(2ms, [abort]() mutable { abort.Raise(); });
  EXPECT_FALSE(base::SleepFor(std::chrono::nanoseconds::max(), abort));
}

}  // namespace
