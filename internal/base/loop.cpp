#include "internal/base/loop.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/thread.hpp"

namespace base {
namespace {

thread_local bool onLoopThread = false;

size_t wantedThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLoopThreads); }

}  // namespace

Loop& Loop::Shared() {
  static Loop* loop = [] {
    Loop* l = new Loop();
    // Registered after every static object made before the loop's first use,
    // so it runs before their destructors.
    std::atexit([] { Shared().stopForExit(kExitWait); });
    return l;
  }();
  return *loop;
}

void Loop::stopForExit(std::chrono::milliseconds wait) {
  ioc_.stop();
  // A thread of the loop that calls exit is itself inside a handler.
  const size_t self = onLoopThread ? 1 : 0;
  std::unique_lock<std::mutex> lock(mu_);
  exitDone_.wait_for(lock, wait, [&] { return inHandlers_ <= self; });
}

Loop::Loop() : ioc_(static_cast<int>(wantedThreads())) {
  for (size_t i = 0; i < wantedThreads(); ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++inHandlers_;
    }
    bool started = startNamedThread(kLoopThreadName, [this] {
      onLoopThread = true;
      // The loop runs for the life of the process, with or without work.
      auto guard = boost::asio::make_work_guard(ioc_);
      for (;;) {
        try {
          ioc_.run();
          break;
        } catch (const std::exception& e) {
          // A handler let an exception out; the loop itself must keep going.
          Logf("event loop handler failed: %s", e.what());
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      --inHandlers_;
      exitDone_.notify_all();
    });
    if (started) {
      ++threads_;
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      --inHandlers_;
    }
  }
}

bool Loop::RunsOnThisThread() const { return onLoopThread; }

}  // namespace base
