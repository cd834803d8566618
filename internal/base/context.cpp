#include "internal/base/context.hpp"

#include <mutex>

#include "internal/base/timer.hpp"

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

struct Context::State {
  std::mutex mu;  // guards err, parentSub, timer
  Error err;
  Signal done;
  std::optional<TimePoint> deadline;
  std::shared_ptr<Context::State> parent;  // keeps the parent's error readable
  uint64_t parentSub = 0;
  Timer timer;

  void Cancel(const Error& why) {
    uint64_t sub;
    Timer t;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      sub = parentSub;
      parentSub = 0;
      t = timer;
      timer = Timer();
    }
    done.Raise();
    t.Stop();
    if (parent && sub != 0) parent->done.Unsubscribe(sub);
  }
};

Signal Context::Done() const { return state_ ? state_->done : Signal::Never(); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

namespace {

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  if (parent) child->deadline = parent->deadline;
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = newChild(parent.state_);
  if (parent.state_) {
    // The callback lives in the parent's signal, so it must not own the parent
    // (that cycle would keep a never-cancelled parent alive for ever); the child
    // reaches its parent through its own reference.
    std::weak_ptr<Context::State> weak = child;
    uint64_t sub = parent.state_->done.Subscribe([weak] {
      auto c = weak.lock();
      if (!c) return;
      Error why;
      {
        std::lock_guard<std::mutex> lock(c->parent->mu);
        why = c->parent->err;
      }
      c->Cancel(why);
    });
    std::lock_guard<std::mutex> lock(child->mu);
    if (!child->err) child->parentSub = sub;
  }
  std::weak_ptr<Context::State> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) {
    // The parent ends first anyway.
    return WithCancel(parent);
  }
  auto [ctx, cancel] = WithCancel(parent);
  std::shared_ptr<Context::State> s = ctx.state_;
  s->deadline = deadline;
  if (deadline <= Clock::now()) {
    // Already past: end now (unless the parent already ended it), so callers see it done at once.
    s->Cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<Context::State> weak = s;
  Timer t = Timer::At(deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  bool ended;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    ended = static_cast<bool>(s->err);
    if (!ended) s->timer = t;
  }
  if (ended) t.Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

Error SleepContext(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done().WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace base

