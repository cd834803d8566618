// Cancellation context: carries an optional deadline and a cancel signal down a
// call tree. A context ends at most once, with ErrCanceled or ErrDeadlineExceeded,
// and every child ends with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"

namespace base {

// "context canceled" and "context deadline exceeded"; compare with Error::Is.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// Cancels its context; safe to call any number of times from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Raised when the context ends.
  Signal Done() const;
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool IsDone() const { return Done().IsRaised(); }
  std::optional<TimePoint> Deadline() const;

 struct State;  // opaque

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Sleeps for `d`; returns the context's error when it ends first.
Error SleepContext(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace base
