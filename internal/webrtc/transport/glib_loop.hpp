// The process's one GLib main loop, on a thread of its own, that drives every
// libnice agent: libnice's timers, sockets and signals all run there, and every
// call into libnice that touches agent state is marshalled onto it.
#pragma once

#include <functional>

namespace webrtc::transport {

class GlibLoop {
 public:
  // Started on first use; lives until the process ends (its thread is never
  // joined, the way the base timer thread is not: users may outlive statics).
  static GlibLoop& Instance();

  // Runs `fn` on the loop thread soon; never blocks. Exceptions are caught and logged.
  void Post(std::function<void()> fn);

  // Runs `fn` on the loop thread and waits for it; runs it in place when called
  // on the loop thread (so a loop task may call it without deadlocking).
  void Invoke(const std::function<void()>& fn);

  bool IsLoopThread() const;

  // The GMainContext*, for the .cpp files that talk to libnice.
  void* Context() const { return context_; }

  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

 private:
  GlibLoop();
  void* context_ = nullptr;  // GMainContext*
  void* loop_ = nullptr;     // GMainLoop*
};

}  // namespace webrtc::transport
