#include "internal/base/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/post.hpp>

namespace {

// A global made before the loop's first use, as the error values of every
// module are: destroyed by exit after the loop's exit step has run.
struct ExitTimeGlobal {
  std::atomic<bool> alive{true};
  ~ExitTimeGlobal() {
    alive.store(false);
    // Leaves a handler still running at exit the time to notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
};
ExitTimeGlobal global;

// Exits while a loop handler is still running; the handler then uses the
// global. The exit code says whether it found it destroyed.
[[noreturn]] void exitDuringAHandler(bool callExitOnTheLoop) {
  std::atomic<bool> started{false};
  auto handler = [&started, callExitOnTheLoop] {
    started.store(true);
    if (callExitOnTheLoop) std::exit(0);  // must not wait for itself
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!global.alive.load()) {
      std::fputs("handler met a destroyed global\n", stderr);
      std::_Exit(3);
    }
  };
  boost::asio::post(base::Loop::Shared().Context(), handler);
  while (!started.load()) std::this_thread::yield();
  if (callExitOnTheLoop) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::exit(0);
}

TEST(LoopDeathTest, ExitWaitsForRunningHandlersBeforeGlobalsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitDuringAHandler(false), ::testing::ExitedWithCode(0), "");
}

TEST(LoopDeathTest, ExitFromALoopHandlerStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit step runs on a thread of the loop here, inside a handler that
  // never returns: it must still end the process with the handler's code (a
  // wait without a bound for the handlers to finish would never end).
  EXPECT_EXIT(exitDuringAHandler(true), ::testing::ExitedWithCode(0), "");
}

TEST(Loop, RunsPostedWorkOnItsOwnThreads) {
  std::atomic<bool> onLoop{false};
  std::atomic<bool> done{false};
  boost::asio::post(base::Loop::Shared().Context(), [&] {
    onLoop.store(base::Loop::Shared().RunsOnThisThread());
    done.store(true);
  });
  for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done.load());
  EXPECT_TRUE(onLoop.load());
  EXPECT_FALSE(base::Loop::Shared().RunsOnThisThread());
  EXPECT_GE(base::Loop::Shared().Threads(), 1u);
}

}  // namespace
