#include "internal/base/signal.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <type_traits>

namespace base {

struct Signal::State {
  mutable std::mutex mu;  // guards callbacks and nextId; `raised` is also written under it
  std::condition_variable cv;
  std::atomic<bool> raised{false};
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  bool never = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

Signal Signal::Never() {
  // Never destroyed: detached threads (a shell's fan-out, say) may still wait
  // on it while the process runs its exit-time destructors.
  static const std::shared_ptr<State>* never = new std::shared_ptr<State>([] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }());
  return Signal(*never);
}

bool Signal::Raise() {
  // Held here: a waiter woken by this may drop the last other handle (the
  // object this was called on included) before the wake-up is done.
  const std::shared_ptr<State> st = state_;
  if (st->never) return false;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->raised.load(std::memory_order_relaxed)) return false;
    st->raised.store(true, std::memory_order_release);
    callbacks.swap(st->callbacks);
  }
  st->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  return true;
}

bool Signal::IsRaised() const { return state_->raised.load(std::memory_order_acquire); }

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised.load(std::memory_order_relaxed); });
}

TimePoint DeadlineAfter(std::chrono::nanoseconds d) {
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  auto since = Clock::now().time_since_epoch();
  if (d > d.zero() && since > Clock::duration::max() - d) return TimePoint::max();
  if (d < d.zero() && since < Clock::duration::min() - d) return TimePoint::min();
  return TimePoint(since + d);
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(DeadlineAfter(d)); }

bool Signal::WaitUntil(TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->raised.load(std::memory_order_relaxed); });
}

uint64_t Signal::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->raised.load(std::memory_order_relaxed)) {
      if (state_->never) return UINT64_MAX;  // never fires; nothing to keep
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Unsubscribe(uint64_t id) const {
  if (id == 0 || id == UINT64_MAX) return;
  std::function<void()> victim;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->callbacks.find(id);
    if (it == state_->callbacks.end()) return;
    victim = std::move(it->second);
    state_->callbacks.erase(it);
  }
  // `victim` is destroyed outside the lock: its captures may own other signals.
}

int WaitAny(const std::vector<Signal>& signals, std::optional<TimePoint> deadline) {
  auto firstRaised = [&]() -> int {
    for (size_t i = 0; i < signals.size(); i++) {
      if (signals[i].IsRaised()) return static_cast<int>(i);
    }
    return -1;
  };
  if (int i = firstRaised(); i >= 0) return i;

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  std::vector<uint64_t> ids;
  ids.reserve(signals.size());
  for (const Signal& s : signals) {
    ids.push_back(s.Subscribe([w] {
      {
        std::lock_guard<std::mutex> lock(w->mu);
        w->woken = true;
      }
      w->cv.notify_all();
    }));
  }
  {
    std::unique_lock<std::mutex> lock(w->mu);
    if (deadline) {
      w->cv.wait_until(lock, *deadline, [&] { return w->woken; });
    } else {
      w->cv.wait(lock, [&] { return w->woken; });
    }
  }
  for (size_t i = 0; i < signals.size(); i++) signals[i].Unsubscribe(ids[i]);
  return firstRaised();
}

}  // namespace base
