// The process's one event loop: a single io_context run by a small fixed pool
// of threads, so that the number of threads does not grow with shells,
// connections or rooms. Work that must stay in order runs on a strand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace base {

class Loop {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // The shared loop, its threads started on first use. It is never destroyed:
  // work posted by threads that outlive main (or by exit-time destructors)
  // must not meet a loop that has gone. At exit it stops before the static
  // objects made before its first use are destroyed, and waits (at most
  // kExitWait) for handlers still running: a handler finishing during exit
  // would otherwise meet globals, such as the error values it returns,
  // already destroyed. Work still queued then never runs.
  static Loop& Shared();

  boost::asio::io_context& Context() { return ioc_; }
  boost::asio::any_io_executor Executor() { return ioc_.get_executor(); }
  Strand MakeStrand() { return boost::asio::make_strand(ioc_); }

  // Threads running the loop: the machine's cores, at least 1 and at most
  // kMaxLoopThreads.
  size_t Threads() const { return threads_; }

  // Whether the calling thread is one of the loop's (blocking calls there
  // would stall everything else on the loop).
  bool RunsOnThisThread() const;

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  Loop();
  void stopForExit(std::chrono::milliseconds wait);

  static constexpr std::chrono::milliseconds kExitWait{2000};

  boost::asio::io_context ioc_;
  size_t threads_ = 0;
  std::mutex mu_;
  std::condition_variable exitDone_;
  size_t inHandlers_ = 0;  // loop threads not yet out of run(); guarded by mu_
};

inline constexpr size_t kMaxLoopThreads = 4;

// Thread name of the loop's threads.
inline constexpr const char* kLoopThreadName = "loop";

}  // namespace base
