// The process's one event loop: a single io_context run by a small fixed pool
// of threads, so that the number of threads does not grow with shells,
// connections or rooms. Work that must stay in order runs on a strand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace base {

class Loop {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // How long Shutdown waits for handlers still running, unless told.
  static constexpr std::chrono::milliseconds kExitWait{2000};

  // The shared loop, its threads started on first use. It is never destroyed:
  // work posted by threads that outlive main (or by exit-time destructors)
  // must not meet a loop that has gone. A program ends it with Shutdown before
  // returning from main; failing that, it is shut down by an exit handler
  // registered at its first use, which runs only after the handlers and
  // destructors of everything made later.
  static Loop& Shared();

  // Stops the loop and joins its threads, so that no handler runs while the
  // exit handlers free what handlers use (OpenSSL's locks, static objects),
  // and no thread ends during them (a thread's end frees its OpenSSL state).
  // Waits at most `wait` for handlers still running; false when one did not
  // finish (its thread is then left alone). Work posted afterwards is kept
  // and never runs. Idempotent; from a loop thread, that thread is not joined.
  bool Shutdown(std::chrono::milliseconds wait = kExitWait);
  // Shutdown of the shared loop, without starting it when it never was.
  static bool ShutdownIfStarted(std::chrono::milliseconds wait = kExitWait);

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

  boost::asio::io_context ioc_;
  size_t threads_ = 0;
  std::mutex mu_;
  std::condition_variable exitDone_;
  size_t inHandlers_ = 0;  // loop threads not yet out of run(); guarded by mu_
  // Lock order: shutdownMu_ before mu_. Serialises Shutdown calls (an exit
  // handler may race a program's own call) over workers_.
  std::mutex shutdownMu_;
  std::vector<std::thread> workers_;  // written by the constructor, then only by Shutdown
};

inline constexpr size_t kMaxLoopThreads = 4;

// Thread name of the loop's threads.
inline constexpr const char* kLoopThreadName = "loop";

}  // namespace base
