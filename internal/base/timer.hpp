// One-shot timers served in deadline order (ties in creation order) by one
// strand of the shared event loop, which is woken only for the earliest
// deadline (no polling, no thread of its own). Callbacks run there one at a
// time and must be short: raise a signal, cancel a context, post to a queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/signal.hpp"

namespace base {

class Timer {
 public:
  Timer() = default;
  // Runs `fn` on the timers' strand after `d` (at once when d <= 0).
  static Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);
  static Timer At(TimePoint when, std::function<void()> fn);
  // A timer whose Fired() signal is raised after `d`.
  static Timer After(std::chrono::nanoseconds d);

  // Raised when the timer fires (only for timers made with After).
  Signal Fired() const { return fired_; }

  // Stops the timer; true when it had not fired yet (its callback will not run).
  bool Stop();

 private:
  uint64_t id_ = 0;
  Signal fired_;
};

// Sleeps for `d`; returns false when `abort` was raised first.
bool SleepFor(std::chrono::nanoseconds d, const Signal& abort);

}  // namespace base
