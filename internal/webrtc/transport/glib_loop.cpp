#include "internal/webrtc/transport/glib_loop.hpp"

#include <glib.h>

#include <exception>
#include <memory>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"

namespace webrtc::transport {
namespace {

struct Task {
  std::function<void()> fn;
};

// Trampoline from GLib: no exception may travel back into C.
gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  try {
    task->fn();
  } catch (const std::exception& e) {
    base::Logf("webrtc loop task failed error=%s", e.what());
  } catch (...) {
    base::Logf("webrtc loop task failed error=unknown");
  }
  return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

GlibLoop& GlibLoop::Instance() {
  // Leaked on purpose, like the timer service: agents may be torn down while
  // static objects are destroyed at exit.
  static GlibLoop* loop = new GlibLoop();
  return *loop;
}

GlibLoop::GlibLoop() {
  auto* ctx = g_main_context_new();
  auto* loop = g_main_loop_new(ctx, FALSE);
  context_ = ctx;
  loop_ = loop;
  base::Signal running;
  std::thread([ctx, loop, running]() mutable {
    g_main_context_push_thread_default(ctx);
    // Acquire the context before anyone can post, so IsLoopThread is right from
    // the first task on.
    g_main_context_acquire(ctx);
    running.Raise();
    g_main_loop_run(loop);
  }).detach();
  running.Wait();
}

void GlibLoop::Post(std::function<void()> fn) {
  auto* ctx = static_cast<GMainContext*>(context_);
  // An idle source rather than g_main_context_invoke: posting from the loop
  // thread must not run the task in place (callers rely on "soon", not "now").
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runTask, new Task{std::move(fn)}, freeTask);
  g_source_attach(src, ctx);
  g_source_unref(src);
}

void GlibLoop::Invoke(const std::function<void()>& fn) {
  if (IsLoopThread()) {
    fn();
    return;
  }
  base::Signal done;
  Post([&fn, done]() mutable {
    // Raised on every way out, so a throwing task cannot leave the caller waiting.
    struct RaiseOnExit {
      base::Signal s;
      ~RaiseOnExit() { s.Raise(); }
    } guard{done};
    fn();
  });
  done.Wait();
}

bool GlibLoop::IsLoopThread() const {
  return g_main_context_is_owner(static_cast<GMainContext*>(context_));
}

}  // namespace webrtc::transport
