// Waiting on a Channel from a coroutine or async chain on an event loop, with
// no thread parked on it. The completion runs on the waiter's own executor
// (its strand), and a cancelled wait is withdrawn from the channel at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/signal.hpp"

// This Asio has no per-operation cancellation slots, so a wait is given up
// through a Signal instead: raising it withdraws the wait from the channel
// and completes it with operation_aborted.
namespace base {

namespace channel_async_detail {

template <class Handler>
struct Wait {
  explicit Wait(Handler h)
      : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(*handler))) {}
  std::atomic<bool> fired{false};
  std::optional<Handler> handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  Signal abort = Signal::Never();
  std::atomic<uint64_t> abortSub{0};
};

// Completes the wait once, on the handler's executor.
template <class Handler>
void complete(const std::shared_ptr<Wait<Handler>>& w, boost::system::error_code ec) {
  if (w->fired.exchange(true)) return;
  auto ex = w->work.get_executor();
  boost::asio::post(ex, [w, ec]() mutable {
    if (uint64_t sub = w->abortSub.exchange(0)) w->abort.Unsubscribe(sub);
    Handler h = std::move(*w->handler);
    w->handler.reset();
    w->work.reset();
    std::move(h)(ec);
  });
}

template <class T, bool Readable>
struct Initiate {
  template <class Handler>
  void operator()(Handler&& handler, Channel<T> ch, Signal abort) const {
    using H = std::decay_t<Handler>;
    auto w = std::make_shared<Wait<H>>(std::forward<Handler>(handler));
    auto fire = [w] { complete(w, {}); };
    uint64_t id = Readable ? ch.WhenReadable(fire) : ch.WhenWritable(fire);
    if (id == 0) return;
    w->abort = abort;
    uint64_t sub = abort.Subscribe([ch, id, w]() mutable {
      if (ch.CancelWait(id)) complete(w, boost::asio::error::operation_aborted);
    });
    w->abortSub.store(sub);
    // Completed meanwhile: its cleanup may have looked before the store.
    if (w->fired.load() && sub != 0 && w->abortSub.exchange(0) == sub) abort.Unsubscribe(sub);
  }
};

template <class Handler>
struct SignalWait {
  explicit SignalWait(Handler h)
      : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(*handler))) {}
  std::optional<Handler> handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

struct InitiateSignalWait {
  template <class Handler>
  void operator()(Handler&& handler, Signal s) const {
    using H = std::decay_t<Handler>;
    auto w = std::make_shared<SignalWait<H>>(std::forward<Handler>(handler));
    s.Subscribe([w] {
      auto ex = w->work.get_executor();
      boost::asio::post(ex, [w]() mutable {
        H h = std::move(*w->handler);
        w->handler.reset();
        w->work.reset();
        std::move(h)();
      });
    });
  }
};

}  // namespace channel_async_detail

// Completes (with no error) once an item can be taken from `ch` or it is
// closed; with operation_aborted when `abort` is raised first.
template <class T, class CompletionToken>
auto AsyncWaitReadable(Channel<T> ch, Signal abort, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      channel_async_detail::Initiate<T, true>{}, token, std::move(ch), std::move(abort));
}

// Completes once `ch` has room or is closed; operation_aborted when `abort`
// is raised first.
template <class T, class CompletionToken>
auto AsyncWaitWritable(Channel<T> ch, Signal abort, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      channel_async_detail::Initiate<T, false>{}, token, std::move(ch), std::move(abort));
}

// Completes once `s` is raised (at once when it already is). The wait holds
// only its handler; a signal that is never raised keeps it for good, so wait
// only on signals that are raised or die with their owner's work.
template <class CompletionToken>
auto AsyncWait(Signal s, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void()>(channel_async_detail::InitiateSignalWait{}, token,
                                                              std::move(s));
}

// The next item: kOk with `out` set, kClosed once the channel is closed and
// drained, kAborted when `abort` was raised first.
template <class T>
boost::asio::awaitable<RecvStatus> AsyncReceive(Channel<T> ch, T& out, Signal abort = Signal::Never()) {
  for (;;) {
    if (std::optional<T> v = ch.TryReceive()) {
      out = std::move(*v);
      co_return RecvStatus::kOk;
    }
    if (ch.IsClosed()) {
      // An item sent just before the close is still taken.
      if (std::optional<T> v = ch.TryReceive()) {
        out = std::move(*v);
        co_return RecvStatus::kOk;
      }
      co_return RecvStatus::kClosed;
    }
    if (abort.IsRaised()) co_return RecvStatus::kAborted;
    boost::system::error_code ec;
    co_await AsyncWaitReadable(ch, abort, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return RecvStatus::kAborted;
  }
}

// Sends `v`, waiting for room: kSent, kClosed, or kFull when `abort` was
// raised first.
template <class T>
boost::asio::awaitable<SendStatus> AsyncSend(Channel<T> ch, T v, Signal abort = Signal::Never()) {
  for (;;) {
    SendStatus st = ch.TrySendKeep(v);
    if (st != SendStatus::kFull) co_return st;
    if (abort.IsRaised()) co_return SendStatus::kFull;
    boost::system::error_code ec;
    co_await AsyncWaitWritable(ch, abort, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return SendStatus::kFull;
  }
}

}  // namespace base
