// The process's one GLib main loop, on a thread of its own, that drives every
// libnice agent: libnice's timers, sockets and signals all run there, and every
// call into libnice that touches agent state is marshalled onto it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/signal.hpp"

namespace webrtc::transport {

class GlibLoop {
 public:
  // Started on first use and never destroyed: users may outlive statics.
  static GlibLoop& Instance();

  // Ends the loop's thread, if the loop was ever started, once the tasks
  // posted before the call have run, so that libnice (and what it calls, such
  // as OpenSSL) no longer runs there while the exit handlers free its state.
  // Waits at most `wait`; false when the thread did not end by then. Later
  // tasks never run; a later Invoke runs in place. Idempotent.
  static bool ShutdownIfStarted(std::chrono::milliseconds wait);

  // Runs `fn` on the loop thread soon; never blocks. Exceptions are caught and logged.
  void Post(std::function<void()> fn);

  // Runs `fn` on the loop thread and waits for it; runs it in place when called
  // on the loop thread (so a loop task may call it without deadlocking), or,
  // holding the context, once the thread has ended.
  void Invoke(const std::function<void()>& fn);

  bool IsLoopThread() const;

  // The GMainContext*, for the .cpp files that talk to libnice.
  void* Context() const { return context_; }

  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

 private:
  GlibLoop();
  bool shutdown(std::chrono::milliseconds wait);
  void invokeInPlace(const std::function<void()>& fn);

  void* context_ = nullptr;  // GMainContext*
  void* loop_ = nullptr;     // GMainLoop*
  // Neither mutex is held while the other is taken. mu_ guards stopping_: an Invoke posts only while it is
  // false, so every Invoke's task is attached before the thread drains.
  std::mutex mu_;
  bool stopping_ = false;
  std::mutex inPlaceMu_;  // one in-place Invoke at a time once the thread has ended
  base::Signal ended_;    // raised by the thread once it has let the context go
  std::thread thread_;    // joined by the first shutdown that sees it end
};

}  // namespace webrtc::transport
