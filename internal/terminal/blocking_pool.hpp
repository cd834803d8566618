// A small fixed set of threads for the calls that may block (the token check,
// which asks the control server, and a shell's input write, which waits for
// room in the terminal), so that they never run on the server's loop and no
// thread is made per connection. A coroutine awaits the call's result and
// resumes on its own executor (its strand).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/error.hpp"

namespace terminal {

class BlockingPool {
 public:
  // `threads` run the jobs; at most `capacity` wait for one.
  BlockingPool(const char* name, size_t threads, size_t capacity);
  // Stops taking jobs, lets the queued ones run and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the queue is full or no thread could be started.
  bool Post(std::function<void()> job);

  size_t Threads() const { return threads_.size(); }

 private:
  base::Channel<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
};

// Runs `fn` (returning base::Error) on the pool and completes with its result
// on the token's executor. The pools are sized so that every connection can
// have its calls queued at once; should the queue still be full, the call runs
// in place rather than being lost.
template <class CompletionToken>
auto AsyncCall(BlockingPool& pool, std::function<base::Error()> fn, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(base::Error)>(
      [&pool](auto handler, std::function<base::Error()> call) {
        using Handler = decltype(handler);
        struct Op {
          Op(Handler h)
              : handler(std::move(h)),
                work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
          Handler handler;
          boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
        };
        auto op = std::make_shared<Op>(std::move(handler));
        auto finish = [op](base::Error err) {
          auto ex = op->work.get_executor();
          boost::asio::post(ex, [op, err = std::move(err)]() mutable {
            op->work.reset();
            std::move(op->handler)(std::move(err));
          });
        };
        auto job = std::make_shared<std::function<base::Error()>>(std::move(call));
        if (!pool.Post([job, finish] { finish((*job)()); })) finish((*job)());
      },
      token, std::move(fn));
}

}  // namespace terminal
