// Input on its way to one shell: in order whoever sends it, bounded, and
// written by the shell's own writer, so that a shell that stops reading its
// input holds back only those who type into it, never a thread others need.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"

namespace pty {

// Input a shell may have queued and not yet read, over all its senders. A
// paste of a few hundred kilobytes still goes in without a pause; beyond it
// the senders wait, as they would on a full terminal.
inline constexpr size_t kInputQueueBytes = 256 * 1024;

// "pty input abandoned": its sender went away while it waited for room.
extern const base::Error ErrInputAbandoned;

class InputQueue {
 public:
  // Writes what the terminal takes at once, without waiting: the bytes taken.
  using WriteNow = std::function<base::Result<size_t>(std::string_view)>;

  // `kick` starts the writer when input is queued while it is idle; it must
  // not call back into the queue where it is called.
  InputQueue(size_t capacity, std::function<void()> kick);

  // Hands `data` over, in one piece relative to other senders. With nothing
  // queued, `now` (when given) writes what the terminal takes where the
  // caller is, so a keystroke needs no hand-off; the rest is queued. Waits,
  // holding no thread, only while the queue is full; completes once all of
  // `data` is written or queued (the caller keeps it alive until then), or
  // with ErrInputAbandoned when `abort` is raised while it waits.
  boost::asio::awaitable<base::Error> Push(std::string_view data, WriteNow now, base::Signal abort);
  // The same for a caller that may block, which waits until its input is
  // written (or the queue failed).
  base::Error PushAndWait(std::string_view data, const WriteNow& now);

  // The writer's side: one writer at a time, in order. The oldest input not
  // yet written: the writer's to hold while it writes, even if the queue
  // fails meanwhile. Nothing when the queue is empty, which also makes the
  // writer idle (the next push kicks it again).
  struct Pending {
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    std::string_view Text() const { return std::string_view(*data).substr(offset); }
  };
  std::optional<Pending> Front();
  // `n` bytes of Front were written; false when nothing is left.
  bool Consume(size_t n);
  // For a writer on a thread of its own: waits until there is input (true)
  // or the queue has failed (false).
  bool WaitForInput();
  // Drops what is queued; this and every later push fail with `err`.
  void Fail(base::Error err);

 private:
  struct Item {
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    std::shared_ptr<std::promise<base::Error>> written;  // a blocking sender waits on it
  };

  // Under mu_: queues `rest` and tells whether the writer must be kicked.
  bool enqueueLocked(std::string rest, std::shared_ptr<std::promise<base::Error>> written);
  void wakeLocked(std::vector<base::Signal>& wake);
  // With nothing queued or being written, what the terminal takes of `data`
  // at once goes in here; `data` keeps the rest.
  base::Error writeNowLocked(std::string_view& data, const WriteNow& now);

  const size_t capacity_;
  const std::function<void()> kick_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool writing_ = false;  // the writer has input to write, or is writing it
  base::Error failed_;
  std::vector<base::Signal> roomWaiters_;  // senders waiting for room
};

}  // namespace pty
