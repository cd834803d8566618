#include "internal/base/timer.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/loop.hpp"

namespace base {
namespace {

class TimerService {
 public:
  static TimerService& Get() {
    // Leaked on purpose, like the loop: timers may still be armed while static
    // objects are destroyed at exit.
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
    if (earliest) boost::asio::post(strand_, [this] { runDue(); });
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

  TimerService() : strand_(Loop::Shared().MakeStrand()), timer_(strand_) {}

  // On the strand: runs every timer that is due, in order, then sleeps until
  // the next deadline. A stopped timer may leave a wake-up with nothing due.
  void runDue() {
    for (;;) {
      std::function<void()> fn;
      TimePoint next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (byTime_.empty()) return;
        auto it = byTime_.begin();
        next = it->first.first;
        if (next <= Clock::now()) {
          fn = std::move(it->second);
          byId_.erase(it->first.second);
          byTime_.erase(it);
        }
      }
      if (!fn) {
        if (!armedFor_ || *armedFor_ != next) {
          armedFor_ = next;
          timer_.expires_at(next);  // cancels the wait for a later deadline
          timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) return;
            armedFor_.reset();
            runDue();
          });
        }
        return;
      }
      fn();
    }
  }

  std::mutex mu_;  // guards the maps and nextId_
  Map byTime_;
  std::map<uint64_t, Map::iterator> byId_;
  uint64_t nextId_ = 1;

  // Strand state.
  Loop::Strand strand_;
  boost::asio::steady_timer timer_;
  std::optional<TimePoint> armedFor_;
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
