// The pool behind the calls that may block: threads start as work comes, up
// to the limit, and end when idle; the queue is bounded; the end runs what is
// queued; an awaited call resumes on the caller's strand with its result.
#include "internal/base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/base/loop.hpp"
#include "internal/base/signal.hpp"

namespace {

using namespace std::chrono_literals;

// Polls `done` for at most 10 s.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkerPool, ThreadsFollowTheWorkUpToTheLimitAndTheQueueIsBounded) {
  base::WorkerPool pool("test-pool", 2, 3);
  EXPECT_EQ(pool.Threads(), 0u);  // nothing posted, no thread
  base::Signal gate;
  std::atomic<int> started{0}, ran{0};
  auto job = [&] {
    started++;
    gate.Wait();
    ran++;
  };
  ASSERT_TRUE(pool.Post(job));
  ASSERT_TRUE(pool.Post(job));
  // Both threads hold a job; three more may wait, the next is refused.
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Post(job)) << i;
  EXPECT_FALSE(pool.Post(job));
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Raise();
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}

TEST(WorkerPool, IdleThreadsEndAndComeBackWithWork) {
  base::WorkerPool pool("test-pool", 2, 8, 30ms);
  std::promise<void> first;
  ASSERT_TRUE(pool.Post([&] { first.set_value(); }));
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  std::promise<void> second;
  ASSERT_TRUE(pool.Post([&] { second.set_value(); }));
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, EndRunsWhatIsQueuedThenRefuses) {
  std::atomic<int> ran{0};
  auto pool = std::make_unique<base::WorkerPool>("test-pool", 1, 16);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool->Post([&] {
      std::this_thread::sleep_for(1ms);
      ran++;
    }));
  }
  pool.reset();
  EXPECT_EQ(ran, 10);
}

TEST(WorkerPool, AwaitedCallResumesOnTheCallersStrandEvenWhenRefused) {
  struct Case {
    const char* name;
    size_t capacity;  // zero: the pool refuses and the call runs in place
  };
  for (const Case& c : {Case{"on the pool", 4}, Case{"refused", 0}}) {
    SCOPED_TRACE(c.name);
    base::WorkerPool pool("test-pool", 1, c.capacity);
    auto strand = base::Loop::Shared().MakeStrand();
    std::future<bool> onStrand = boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<bool> {
          base::Error err = co_await base::AsyncCall(
              pool, [] { return base::NewError("from the call"); }, boost::asio::use_awaitable);
          co_return err.Message() == "from the call" && strand.running_in_this_thread();
        },
        boost::asio::use_future);
    ASSERT_EQ(onStrand.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(onStrand.get());
  }
}

}  // namespace
