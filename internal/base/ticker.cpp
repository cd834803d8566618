#include "internal/base/ticker.hpp"

namespace base {

// A non-positive period would divide by zero below; the smallest step keeps
// such a ticker a plain "as often as asked".
Ticker::Ticker(Duration period)
    : period_(period > Duration::zero() ? period : Duration(1)), next_(Clock::now() + period_) {}

bool Ticker::Wait(const Context& ctx) {
  TimePoint now = Clock::now();
  if (now < next_) {
    if (WaitAny({ctx.Done()}, next_) == 0) return false;
    now = Clock::now();
  } else if (ctx.IsDone()) {
    return false;
  }
  // Skip to the first grid point after now; missed ticks are dropped.
  next_ += period_;
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

}  // namespace base
