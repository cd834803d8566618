// One-shot signal: raised at most once, stays raised, any number of waiters.
// A Signal is a handle; copies share one state, so it can be handed to other tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class Signal {
 public:
  Signal();

  // Raises the signal; true only for the call that raised it.
  bool Raise();
  bool IsRaised() const;

  void Wait() const;
  // True when raised before the time ran out.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(TimePoint deadline) const;

  // Runs `fn` once when the signal is raised (at once, on this thread, when it
  // already is). The callback may run after Unsubscribe returns if the raise is
  // under way on another thread, so it must only touch state it co-owns
  // (capture shared or weak pointers, never `this` of a short-lived object).
  // Returns 0 when `fn` already ran.
  uint64_t Subscribe(std::function<void()> fn) const;
  void Unsubscribe(uint64_t id) const;

  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

  // A signal that is never raised (the Done of the background context).
  static Signal Never();

 private:
  struct State;
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Now plus `d`, clamped to the clock's range: a huge wait (a setting such as
// "2562047h") must not wrap round into the past and fire at once.
TimePoint DeadlineAfter(std::chrono::nanoseconds d);

// Waits until one of the signals is raised and returns the index of the first
// raised one in argument order, or -1 when the deadline passes first.
int WaitAny(const std::vector<Signal>& signals, std::optional<TimePoint> deadline = std::nullopt);

}  // namespace base
