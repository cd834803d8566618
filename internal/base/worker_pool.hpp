// Threads for the calls that may block (a request to a server, a write that
// waits for room, a handler allowed to wait), so that they never run on the
// event loop and no thread is made per connection or room. Threads start as
// work arrives, up to a fixed number, and may end after a while without work,
// so a pool nobody uses costs no thread. A coroutine awaits a call's result
// with AsyncCall and resumes on its own executor (its strand).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"

namespace base {

class WorkerPool {
 public:
  // At most `maxThreads` run the jobs and at most `capacity` wait for one. A
  // thread ends after `idle` without work; with a zero `idle` it stays.
  WorkerPool(const char* name, size_t maxThreads, size_t capacity, Duration idle = Duration::zero());
  // Stops taking jobs, lets the queued ones run and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full, the pool is stopping, or no thread runs and
  // none could be started: the caller then decides what to do with the job.
  bool Post(std::function<void()> job);

  // Threads running now.
  size_t Threads() const;

 private:
  struct Worker {
    std::thread thread;
  };
  void run(Worker* self);

  const char* const name_;
  const size_t maxThreads_;
  const size_t capacity_;
  const Duration idle_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t running_ = 0;  // workers whose loop has not returned
  size_t waiting_ = 0;  // of those, the ones waiting for a job
  bool stopping_ = false;
};

// Runs `fn` (returning base::Error) on the pool and completes with its result
// on the token's executor. The pools are sized so that every connection or
// room can have its calls queued at once; should the pool still refuse the
// call, it runs in place rather than being lost.
template <class CompletionToken>
auto AsyncCall(WorkerPool& pool, std::function<Error()> fn, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(Error)>(
      [&pool](auto handler, std::function<Error()> call) {
        using Handler = decltype(handler);
        struct Op {
          Op(Handler h)
              : handler(std::move(h)),
                work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
          Handler handler;
          boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
        };
        auto op = std::make_shared<Op>(std::move(handler));
        auto finish = [op](Error err) {
          auto ex = op->work.get_executor();
          boost::asio::post(ex, [op, err = std::move(err)]() mutable {
            op->work.reset();
            std::move(op->handler)(std::move(err));
          });
        };
        auto job = std::make_shared<std::function<Error()>>(std::move(call));
        if (!pool.Post([job, finish] { finish((*job)()); })) finish((*job)());
      },
      token, std::move(fn));
}

}  // namespace base
