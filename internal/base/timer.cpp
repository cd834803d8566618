#include "internal/base/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace {

class TimerService {
 public:
  static TimerService& Get() {
    // Leaked on purpose: timers may still be armed while static objects are
    // destroyed at exit, and the thread must outlive every user.
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Add(TimePoint when, std::function<void()> fn) {
    uint64_t id;
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = nextId_++;
      auto it = byTime_.emplace(std::make_pair(when, id), std::move(fn)).first;
      byId_.emplace(id, it);
      earliest = it == byTime_.begin();
    }
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::function<void()> victim;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    victim = std::move(it->second->second);
    byTime_.erase(it->second);
    byId_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;
  using Map = std::map<Key, std::function<void()>>;

  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = byTime_.begin();
      // A copy: wait_until reads its argument again after waking, and Stop may
      // have erased this entry (and freed its key) while the lock was released.
      const TimePoint due = it->first.first;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      byId_.erase(it->first.second);
      byTime_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Map byTime_;
  std::map<uint64_t, Map::iterator> byId_;
  uint64_t nextId_ = 1;
};

}  // namespace

Timer Timer::At(TimePoint when, std::function<void()> fn) {
  Timer t;
  t.id_ = TimerService::Get().Add(when, std::move(fn));
  return t;
}

Timer Timer::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  return At(DeadlineAfter(d), std::move(fn));
}

Timer Timer::After(std::chrono::nanoseconds d) {
  Signal fired;
  Timer t = AfterFunc(d, [fired]() mutable { fired.Raise(); });
  t.fired_ = fired;
  return t;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool stopped = TimerService::Get().Remove(id_);
  id_ = 0;
  return stopped;
}

bool SleepFor(std::chrono::nanoseconds d, const Signal& abort) {
  return !abort.WaitFor(d);
}

}  // namespace base
