// The ticker's grid: missed ticks are dropped rather than queued, and a tick
// is never early; a cancelled context ends the wait.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/ticker.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;

TEST(Ticker, AfterASlowRoundOneTickAtOnceThenTheGridAgain) {
  constexpr auto period = 20ms;
  auto start = Clock::now();
  base::Ticker ticker(period);
  ASSERT_TRUE(ticker.Wait(base::Context::Background()));
  EXPECT_GE(Clock::now() - start, period) << "the first tick is one period after the start";

  std::this_thread::sleep_for(5 * period);  // a slow round: four ticks missed
  auto slowEnd = Clock::now();
  ASSERT_TRUE(ticker.Wait(base::Context::Background()));  // the one kept tick
  ASSERT_TRUE(ticker.Wait(base::Context::Background()));
  // The next tick waited for the original grid's first point after the slow
  // round, rather than being one of the missed ticks delivered in a burst.
  auto firstGridPointAfter = start + ((slowEnd - start) / period + 1) * period;
  EXPECT_GE(Clock::now(), firstGridPointAfter);
}

TEST(Ticker, CancelledContextEndsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Ticker ticker(std::chrono::hours(1));
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(ticker.Wait(ctx));
  canceller.join();
  EXPECT_FALSE(ticker.Wait(ctx)) << "an ended context stays ended, even when a tick is due";
}

TEST(Ticker, NonPositivePeriodDoesNotDivideByZero) {
  for (auto period : {base::Duration::zero(), base::Duration(-5)}) {
    base::Ticker ticker(period);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker.Wait(base::Context::Background()));
  }
}

}  // namespace
