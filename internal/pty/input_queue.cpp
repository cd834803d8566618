#include "internal/pty/input_queue.hpp"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel_async.hpp"
#include "internal/base/signal.hpp"

namespace pty {

const base::Error ErrInputAbandoned = base::NewError("pty input abandoned");

InputQueue::InputQueue(size_t capacity, std::function<void()> kick) : capacity_(capacity), kick_(std::move(kick)) {}

bool InputQueue::enqueueLocked(std::string rest, std::shared_ptr<std::promise<base::Error>> written) {
  bytes_ += rest.size();
  items_.push_back(Item{std::make_shared<const std::string>(std::move(rest)), 0, std::move(written)});
  ready_.notify_one();
  if (writing_) return false;
  writing_ = true;
  return true;
}

void InputQueue::wakeLocked(std::vector<base::Signal>& wake) { wake.swap(roomWaiters_); }

base::Error InputQueue::writeNowLocked(std::string_view& data, const WriteNow& now) {
  if (!items_.empty() || writing_ || !now) return base::Error();
  base::Result<size_t> taken = now(data);
  if (!taken.ok()) return taken.error();
  data.remove_prefix(std::min(*taken, data.size()));
  return base::Error();
}

boost::asio::awaitable<base::Error> InputQueue::Push(std::string_view data, WriteNow now, base::Signal abort) {
  for (;;) {
    if (abort.IsRaised()) co_return ErrInputAbandoned;
    base::Signal room;
    bool kick = false;
    bool queued = false;
    base::Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      err = failed_ ? failed_ : writeNowLocked(data, now);
      if (!err) {
        if (data.empty()) {
          queued = true;
        } else if (items_.empty() || bytes_ + data.size() <= capacity_) {
          // One sender's input is never split by another's: a message larger
          // than the whole queue still goes in, once the queue is empty.
          kick = enqueueLocked(std::string(data), nullptr);
          queued = true;
        } else {
          roomWaiters_.push_back(room);
        }
      }
    }
    if (kick) kick_();
    if (err || queued) co_return err;
    const uint64_t sub = abort.Subscribe([room]() mutable { room.Raise(); });
    co_await base::AsyncWait(room, boost::asio::use_awaitable);
    if (sub != 0) abort.Unsubscribe(sub);
  }
}

base::Error InputQueue::PushAndWait(std::string_view data, const WriteNow& now) {
  std::future<base::Error> written;
  bool kick = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return failed_;
    if (base::Error err = writeNowLocked(data, now)) return err;
    if (data.empty()) return base::Error();
    auto promise = std::make_shared<std::promise<base::Error>>();
    written = promise->get_future();
    kick = enqueueLocked(std::string(data), std::move(promise));
  }
  if (kick) kick_();
  return written.get();
}

std::optional<InputQueue::Pending> InputQueue::Front() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) {
    writing_ = false;
    return std::nullopt;
  }
  const Item& item = items_.front();
  return Pending{item.data, item.offset};
}

bool InputQueue::Consume(size_t n) {
  std::vector<base::Signal> wake;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (n > 0 && !items_.empty()) {
      Item& item = items_.front();
      const size_t take = std::min(n, item.data->size() - item.offset);
      item.offset += take;
      bytes_ -= take;
      n -= take;
      if (item.offset < item.data->size()) break;
      if (item.written) item.written->set_value(base::Error());
      items_.pop_front();
    }
    more = !items_.empty();
    if (!more) writing_ = false;
    wakeLocked(wake);
  }
  for (base::Signal& w : wake) w.Raise();
  return more;
}

bool InputQueue::WaitForInput() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [this] { return !items_.empty() || static_cast<bool>(failed_); });
  if (failed_) return false;
  writing_ = true;
  return true;
}

void InputQueue::Fail(base::Error err) {
  std::vector<base::Signal> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) failed_ = std::move(err);
    for (Item& item : items_) {
      if (item.written) item.written->set_value(failed_);
    }
    items_.clear();
    bytes_ = 0;
    writing_ = false;
    wakeLocked(wake);
    ready_.notify_all();
  }
  for (base::Signal& w : wake) w.Raise();
}

}  // namespace pty
