#include "internal/base/loop.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/thread.hpp"

namespace base {
namespace {

thread_local bool onLoopThread = false;

size_t wantedThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLoopThreads); }

}  // namespace

Loop& Loop::Shared() {
  static Loop* loop = new Loop();
  return *loop;
}

Loop::Loop() : ioc_(static_cast<int>(wantedThreads())) {
  for (size_t i = 0; i < wantedThreads(); ++i) {
    bool started = startNamedThread(kLoopThreadName, [this] {
      onLoopThread = true;
      // The loop runs for the life of the process, with or without work.
      auto guard = boost::asio::make_work_guard(ioc_);
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          // A handler let an exception out; the loop itself must keep going.
          Logf("event loop handler failed: %s", e.what());
        }
      }
    });
    if (started) ++threads_;
  }
}

bool Loop::RunsOnThisThread() const { return onLoopThread; }

}  // namespace base
