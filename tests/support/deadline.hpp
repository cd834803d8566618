#pragma once

#include <chrono>

namespace support {

// A point in time on the steady clock by which a wait gives up. Built from a
// time-out (`5s`) or an absolute time point, so callers write whichever reads better.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  template <class Rep, class Period>
  Deadline(std::chrono::duration<Rep, Period> timeout)  // NOLINT: implicit by design
      : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)) {}
  Deadline(Clock::time_point at) : at_(at) {}  // NOLINT: implicit by design

  Clock::time_point At() const { return at_; }
  bool Passed() const { return Clock::now() >= at_; }
  Clock::duration Remaining() const {
    auto left = at_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

 private:
  Clock::time_point at_;
};

}  // namespace support
