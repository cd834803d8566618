#include "internal/base/loop.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/thread.hpp"

namespace base {
namespace {

thread_local bool onLoopThread = false;

std::atomic<Loop*> startedLoop{nullptr};

size_t wantedThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLoopThreads); }

}  // namespace

Loop& Loop::Shared() {
  static Loop* loop = [] {
    Loop* l = new Loop();
    // Registered after every static object made before the loop's first use,
    // so it runs before their destructors.
    std::atexit([] { Shared().Shutdown(kExitWait); });
    startedLoop.store(l);
    return l;
  }();
  return *loop;
}

bool Loop::ShutdownIfStarted(std::chrono::milliseconds wait) {
  Loop* loop = startedLoop.load();
  return loop == nullptr || loop->Shutdown(wait);
}

bool Loop::Shutdown(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> serial(shutdownMu_);
  ioc_.stop();
  // A thread of the loop that calls exit (or this) is itself inside a handler.
  const size_t self = onLoopThread ? 1 : 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!exitDone_.wait_for(lock, wait, [&] { return inHandlers_ <= self; })) {
      Logf("event loop shutdown: a handler is still running after %lld ms",
           static_cast<long long>(wait.count()));
      return false;
    }
  }
  // Every other thread is out of run(): joining waits only for its end.
  const std::thread::id me = std::this_thread::get_id();
  for (std::thread& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == me) {
      t.detach();
    } else {
      t.join();
    }
  }
  return true;
}

Loop::Loop() : ioc_(static_cast<int>(wantedThreads())) {
  for (size_t i = 0; i < wantedThreads(); ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++inHandlers_;
    }
    bool started = true;
    try {
      workers_.emplace_back([this] {
        nameThisThread(kLoopThreadName);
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
    } catch (const std::system_error&) {
      started = false;
    }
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
