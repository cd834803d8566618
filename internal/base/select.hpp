// Waiting for the first of several things to become ready: a channel with an
// item (or closed), a channel with room, a signal raised. Channel has no
// select of its own and this Asio has no parallel group, so a task that must
// react to more than one source waits here instead of parking a relay thread
// per source.
//
// A select reports readiness only; it takes nothing. The caller then takes
// the item with TryReceive (or sends with TrySendKeep) and, should another
// consumer have been quicker, selects again. So no item is ever lost in a
// select that another case won.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/signal.hpp"

namespace base {

// One thing a select waits for. Arm registers `fire` to run once when the
// thing is ready: at once, on the calling thread, when it already is (0 is
// then returned), else later on whichever thread makes it ready. Disarm
// withdraws a registration by the id Arm returned; it is harmless once `fire`
// has run. `fire` may still run on another thread while Disarm returns.
struct SelectCase {
  std::function<uint64_t(std::function<void()>)> Arm;
  std::function<void(uint64_t)> Disarm;
};

// Ready when an item can be taken from `ch` or it is closed.
template <class T>
SelectCase Readable(Channel<T> ch) {
  return SelectCase{[ch](std::function<void()> fire) mutable { return ch.WhenReadable(std::move(fire)); },
                    [ch](uint64_t id) mutable { ch.CancelWait(id); }};
}

// Ready when `ch` has room or is closed.
template <class T>
SelectCase Writable(Channel<T> ch) {
  return SelectCase{[ch](std::function<void()> fire) mutable { return ch.WhenWritable(std::move(fire)); },
                    [ch](uint64_t id) mutable { ch.CancelWait(id); }};
}

// Ready once `s` is raised.
inline SelectCase Raised(Signal s) {
  return SelectCase{[s](std::function<void()> fire) { return s.Subscribe(std::move(fire)); },
                    [s](uint64_t id) { s.Unsubscribe(id); }};
}

namespace select_detail {

// Arms `cases` in order until one turns out to be ready already; `fire(i)` is
// what case i runs. Returns how many were armed (their ids in `ids`).
template <class Fire, class AlreadyWon>
size_t armInOrder(const std::vector<SelectCase>& cases, std::vector<uint64_t>& ids, Fire fire,
                  AlreadyWon alreadyWon) {
  ids.assign(cases.size(), 0);
  size_t armed = 0;
  while (armed < cases.size()) {
    const size_t i = armed;
    ids[i] = cases[i].Arm([fire, i] { fire(static_cast<int>(i)); });
    ++armed;
    if (alreadyWon()) break;  // later cases are not even looked at
  }
  return armed;
}

inline void disarm(const std::vector<SelectCase>& cases, const std::vector<uint64_t>& ids, size_t armed) {
  for (size_t i = 0; i < armed; ++i) cases[i].Disarm(ids[i]);
}

// The blocking select's meeting point between the firing threads and the waiter.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  int winner = -1;
};

// The awaitable select's state: the handler, the armed cases, and who won.
// Finishing (disarming the losers, posting the handler) happens once both
// a case has fired and the arming is over, whichever comes second.
template <class Handler>
struct AsyncRace {
  AsyncRace(Handler h, std::vector<SelectCase> c)
      : handler(std::move(h)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(*handler))),
        cases(std::move(c)) {}

  std::optional<Handler> handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  std::vector<SelectCase> cases;
  std::vector<uint64_t> ids;
  size_t armed = 0;
  std::mutex mu;  // guards winner and pending
  int winner = -1;
  int pending = 2;  // a case fired; the arming is over

  bool won() {
    std::lock_guard<std::mutex> lock(mu);
    return winner >= 0;
  }

  static void fire(const std::shared_ptr<AsyncRace>& self, int i) {
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->winner >= 0) return;
      self->winner = i;
      if (--self->pending != 0) return;
    }
    finish(self);
  }

  static void armingDone(const std::shared_ptr<AsyncRace>& self) {
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (--self->pending != 0) return;
    }
    finish(self);
  }

  // Runs once, after the last Arm has returned: `ids` and `armed` are settled.
  static void finish(const std::shared_ptr<AsyncRace>& self) {
    disarm(self->cases, self->ids, self->armed);
    auto ex = self->work.get_executor();
    boost::asio::post(ex, [self]() mutable {
      Handler h = std::move(*self->handler);
      self->handler.reset();
      self->work.reset();
      self->cases.clear();
      std::move(h)(self->winner);
    });
  }
};

struct InitiateSelect {
  template <class Handler>
  void operator()(Handler&& handler, std::vector<SelectCase> cases) const {
    using H = std::decay_t<Handler>;
    auto self = std::make_shared<AsyncRace<H>>(std::forward<Handler>(handler), std::move(cases));
    if (self->cases.empty()) {
      // Nothing to wait for: completes with -1 and no case fired.
      self->pending = 1;
      AsyncRace<H>::armingDone(self);
      return;
    }
    // A registration holds the race until it is disarmed or fires; the race
    // does not hold its registrations' callbacks, so there is no cycle.
    self->armed = armInOrder(
        self->cases, self->ids, [self](int i) { AsyncRace<H>::fire(self, i); }, [self] { return self->won(); });
    AsyncRace<H>::armingDone(self);
  }
};

}  // namespace select_detail

// Blocks until one of `cases` is ready and returns its index, or -1 once
// `deadline` has passed with none ready (at once for no cases). Cases already ready when it is called
// are found in order, so the first of them wins. Every registration is
// withdrawn before it returns.
inline int Select(const std::vector<SelectCase>& cases, std::optional<TimePoint> deadline = std::nullopt) {
  if (cases.empty()) return -1;
  auto race = std::make_shared<select_detail::Race>();
  std::vector<uint64_t> ids;
  auto fire = [race](int i) {
    {
      std::lock_guard<std::mutex> lock(race->mu);
      if (race->winner >= 0) return;
      race->winner = i;
    }
    race->cv.notify_all();
  };
  auto won = [&race] {
    std::lock_guard<std::mutex> lock(race->mu);
    return race->winner >= 0;
  };
  const size_t armed = select_detail::armInOrder(cases, ids, fire, won);
  int winner = -1;
  {
    std::unique_lock<std::mutex> lock(race->mu);
    auto decided = [&] { return race->winner >= 0; };
    if (deadline) {
      race->cv.wait_until(lock, *deadline, decided);
    } else {
      race->cv.wait(lock, decided);
    }
    winner = race->winner;
  }
  select_detail::disarm(cases, ids, armed);
  return winner;
}

// The awaitable select: completes with the index of the first of `cases` to
// be ready (-1 for no cases), on the waiter's own executor, with no thread
// parked meanwhile.
// To give the wait up, include a Raised(abort) case and raise it. Every
// registration is withdrawn before the completion runs. As with AsyncWait, a
// select none of whose cases ever becomes ready keeps its handler for good.
// Completion signature: void(int).
template <class CompletionToken>
auto AsyncSelect(std::vector<SelectCase> cases, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(int)>(select_detail::InitiateSelect{}, token,
                                                                 std::move(cases));
}

}  // namespace base
