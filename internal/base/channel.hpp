// Bounded multi-producer multi-consumer channel with close. A Channel is a
// handle: copies share one queue. Closing wakes every waiter; receivers drain
// what is left before they see the close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"

namespace base {

// "send on closed channel"
extern const Error ErrChannelClosed;

enum class SendStatus { kSent, kFull, kClosed };
enum class RecvStatus { kOk, kClosed, kAborted };

template <class T>
class Channel {
 public:
  // Capacity must be at least 1.
  explicit Channel(size_t capacity) : s_(std::make_shared<State>(capacity < 1 ? 1 : capacity)) {}

  // Blocks while the queue is full. False when the channel is (or gets) closed.
  bool Send(T v) { return SendUntil(std::move(v), nullptr) == SendStatus::kSent; }

  // Blocks while full; gives up when `abort` is raised (kFull is then returned).
  SendStatus Send(T v, const Signal& abort) { return SendUntil(std::move(v), &abort); }

  // Empty error when sent, ErrChannelClosed, or the context's error.
  Error Send(T v, const Context& ctx) {
    switch (Send(std::move(v), ctx.Done())) {
      case SendStatus::kSent: return Error();
      case SendStatus::kClosed: return ErrChannelClosed;
      case SendStatus::kFull: break;
    }
    return ctx.Err();
  }

  // Never blocks.
  SendStatus TrySend(T v) { return TrySendKeep(v); }

  // Never blocks; `v` is moved from only when it was sent, so a caller can
  // try again with it once there is room.
  SendStatus TrySendKeep(T& v) {
    Waiters readers;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->closed) return SendStatus::kClosed;
      if (s_->q.size() >= s_->capacity) return SendStatus::kFull;
      s_->q.push_back(std::move(v));
      readers = takeWaitersLocked(s_->readWaiters);
    }
    s_->notEmpty.notify_one();
    runWaiters(readers);
    return SendStatus::kSent;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    T out;
    if (ReceiveUntil(out, nullptr) == RecvStatus::kOk) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  // Blocks until an item arrives, the channel is closed and drained, or `abort` is raised.
  RecvStatus Receive(T& out, const Signal& abort) { return ReceiveUntil(out, &abort); }
  RecvStatus Receive(T& out, const Context& ctx) { return ReceiveUntil(out, nullptr, ctx); }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    Waiters writers;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->q.empty()) return std::nullopt;
      out.emplace(std::move(s_->q.front()));
      s_->q.pop_front();
      writers = takeWaitersLocked(s_->writeWaiters);
    }
    s_->notFull.notify_one();
    runWaiters(writers);
    return out;
  }

  // Asynchronous waiting, for code on an event loop that must not block: `fn`
  // runs once, when an item can be taken (or the channel is closed), or when
  // there is room (or the channel is closed). When that is already so it runs
  // at once on the calling thread and 0 is returned; else it runs later on the
  // thread that sends, receives or closes, outside the channel's lock, and the
  // returned id can withdraw it.
  uint64_t WhenReadable(std::function<void()> fn) { return addWaiter(std::move(fn), true); }
  uint64_t WhenWritable(std::function<void()> fn) { return addWaiter(std::move(fn), false); }
  // Withdraws a waiter; true when it had not run and now never will.
  bool CancelWait(uint64_t id) {
    if (id == 0) return false;
    std::lock_guard<std::mutex> lock(s_->mu);
    for (auto* list : {&s_->readWaiters, &s_->writeWaiters}) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->first == id) {
          list->erase(it);
          return true;
        }
      }
    }
    return false;
  }

  // Closes the channel; true only for the call that closed it.
  bool Close() {
    Waiters readers, writers;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
      readers = takeWaitersLocked(s_->readWaiters);
      writers = takeWaitersLocked(s_->writeWaiters);
    }
    s_->notEmpty.notify_all();
    s_->notFull.notify_all();
    runWaiters(readers);
    runWaiters(writers);
    s_->closedSignal.Raise();
    return true;
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->closed;
  }
  // Raised when the channel is closed (items may still be waiting).
  Signal ClosedSignal() const { return s_->closedSignal; }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->q.size();
  }
  size_t Capacity() const { return s_->capacity; }

  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

 private:
  using Waiters = std::vector<std::pair<uint64_t, std::function<void()>>>;

  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mu;  // guards q, closed and the waiters
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<T> q;
    bool closed = false;
    Signal closedSignal;
    uint64_t nextWaiter = 1;
    Waiters readWaiters;
    Waiters writeWaiters;
  };

  static Waiters takeWaitersLocked(Waiters& list) {
    Waiters out;
    if (!list.empty()) out.swap(list);
    return out;
  }
  static void runWaiters(Waiters& list) {
    for (auto& w : list) w.second();
  }

  uint64_t addWaiter(std::function<void()> fn, bool readable) {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      bool ready = s_->closed || (readable ? !s_->q.empty() : s_->q.size() < s_->capacity);
      if (!ready) {
        uint64_t id = s_->nextWaiter++;
        (readable ? s_->readWaiters : s_->writeWaiters).emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Wakes this channel's waiters when `abort` is raised, for as long as it lives.
  class AbortWatch {
   public:
    AbortWatch(const std::shared_ptr<State>& s, const Signal* abort) : abort_(abort) {
      if (!abort_) return;
      std::weak_ptr<State> weak = s;
      id_ = abort_->Subscribe([weak] {
        if (auto st = weak.lock()) {
          // Taking the lock orders this wake-up after a waiter's last check.
          { std::lock_guard<std::mutex> lock(st->mu); }
          st->notEmpty.notify_all();
          st->notFull.notify_all();
        }
      });
    }
    ~AbortWatch() {
      if (abort_) abort_->Unsubscribe(id_);
    }
    AbortWatch(const AbortWatch&) = delete;
    AbortWatch& operator=(const AbortWatch&) = delete;

   private:
    const Signal* abort_;
    uint64_t id_ = 0;
  };

  SendStatus SendUntil(T v, const Signal* abort) {
    // Fast path without a subscription.
    {
      std::unique_lock<std::mutex> lock(s_->mu);
      if (s_->closed) return SendStatus::kClosed;
      if (s_->q.size() < s_->capacity) {
        s_->q.push_back(std::move(v));
        Waiters readers = takeWaitersLocked(s_->readWaiters);
        lock.unlock();
        s_->notEmpty.notify_one();
        runWaiters(readers);
        return SendStatus::kSent;
      }
      if (abort && abort->IsRaised()) return SendStatus::kFull;
    }
    AbortWatch watch(s_, abort);
    Waiters readers;
    {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->notFull.wait(lock, [&] {
        return s_->closed || s_->q.size() < s_->capacity || (abort && abort->IsRaised());
      });
      if (s_->closed) return SendStatus::kClosed;
      if (s_->q.size() >= s_->capacity) return SendStatus::kFull;
      s_->q.push_back(std::move(v));
      readers = takeWaitersLocked(s_->readWaiters);
    }
    s_->notEmpty.notify_one();
    runWaiters(readers);
    return SendStatus::kSent;
  }

  RecvStatus ReceiveUntil(T& out, const Signal* abort) {
    {
      std::unique_lock<std::mutex> lock(s_->mu);
      if (!s_->q.empty()) {
        out = std::move(s_->q.front());
        s_->q.pop_front();
        Waiters writers = takeWaitersLocked(s_->writeWaiters);
        lock.unlock();
        s_->notFull.notify_one();
        runWaiters(writers);
        return RecvStatus::kOk;
      }
      if (s_->closed) return RecvStatus::kClosed;
      if (abort && abort->IsRaised()) return RecvStatus::kAborted;
    }
    AbortWatch watch(s_, abort);
    Waiters writers;
    {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->notEmpty.wait(lock, [&] { return s_->closed || !s_->q.empty() || (abort && abort->IsRaised()); });
      if (s_->q.empty()) return s_->closed ? RecvStatus::kClosed : RecvStatus::kAborted;
      out = std::move(s_->q.front());
      s_->q.pop_front();
      writers = takeWaitersLocked(s_->writeWaiters);
    }
    s_->notFull.notify_one();
    runWaiters(writers);
    return RecvStatus::kOk;
  }

  RecvStatus ReceiveUntil(T& out, std::nullptr_t, const Context& ctx) {
    Signal done = ctx.Done();
    return ReceiveUntil(out, &done);
  }

  std::shared_ptr<State> s_;
};

}  // namespace base
