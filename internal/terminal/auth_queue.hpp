// Admission of token checks to the threads that run them: a bound on checks
// in flight, in all and per peer prefix, and on checks started per second,
// with the prefixes served in turn. A few networks sending bad tokens to a
// slow control server then cannot make a client from elsewhere wait behind
// them, and the control server never sees more than the bounds allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/error.hpp"
#include "internal/base/worker_pool.hpp"

namespace terminal {

// Shared with the checks and its timer, which may outlive its owner.
class AuthQueue : public std::enable_shared_from_this<AuthQueue> {
 public:
  // Delivers a check's result; called on a thread of the pool (or, should
  // the pool refuse the check, on the thread that started it).
  using done_handler = std::function<void(base::Error)>;

  // The checks run on `pool`, which must take kAuthCheckThreads jobs at once.
  AuthQueue(boost::asio::io_context& ioc, base::WorkerPool& pool);

  // Lines `check` up for `prefix`'s next turn; `done` gets its result. False
  // (and `done` is never called) when the line is full, in all or for the
  // prefix.
  bool Submit(const std::string& prefix, std::function<base::Error()> check, done_handler done);

 private:
  struct Job {
    std::function<base::Error()> check;
    done_handler done;
  };
  struct Line {
    std::deque<Job> waiting;
    size_t running = 0;
  };

  // Under mu_: takes the checks the bounds allow, the prefixes in turn.
  std::vector<std::pair<std::string, Job>> startLocked();
  void start(std::vector<std::pair<std::string, Job>> jobs);
  void finished(const std::string& prefix);
  void pump();

  base::WorkerPool& pool_;
  // Lock order: mu_, then the pool's.
  std::mutex mu_;  // guards everything below
  boost::asio::steady_timer refill_;  // armed while the per-second budget is spent
  bool refillArmed_ = false;
  // Lines with checks waiting or running; turn_ holds the prefixes with
  // checks waiting, the next to be served first.
  std::map<std::string, Line> lines_;
  std::deque<std::string> turn_;
  size_t waiting_ = 0;
  size_t running_ = 0;
  double tokens_;  // checks that may start now, refilled at kAuthChecksPerSecond
  std::chrono::steady_clock::time_point refilledAt_;
};

}  // namespace terminal
