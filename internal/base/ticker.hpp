// A periodic tick for a task that waits between rounds of work.
#pragma once

#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/signal.hpp"

namespace base {

// Ticks on a fixed grid starting one period from construction. Like a ticker
// with a one-slot buffer it never queues more than one missed tick: after a
// slow round the next wait returns at once, then the ticks follow the
// original grid again.
class Ticker {
 public:
  explicit Ticker(Duration period);

  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  TimePoint next_;
};

}  // namespace base
