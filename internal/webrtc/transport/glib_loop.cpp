#include "internal/webrtc/transport/glib_loop.hpp"

#include <glib.h>

#include <atomic>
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

// Bounds the work the thread still does after it was told to end: the tasks
// already posted, and whatever libnice timers are due with them.
constexpr int kMaxDrainIterations = 1000;

std::atomic<GlibLoop*> started{nullptr};

}  // namespace

GlibLoop& GlibLoop::Instance() {
  // Leaked on purpose, like the timer service: agents may be torn down while
  // static objects are destroyed at exit.
  static GlibLoop* loop = [] {
    auto* l = new GlibLoop();
    started.store(l);
    return l;
  }();
  return *loop;
}

bool GlibLoop::ShutdownIfStarted(std::chrono::milliseconds wait) {
  GlibLoop* loop = started.load();
  return loop == nullptr || loop->shutdown(wait);
}

bool GlibLoop::shutdown(std::chrono::milliseconds wait) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      g_main_loop_quit(static_cast<GMainLoop*>(loop_));
    }
  }
  if (IsLoopThread()) return false;  // a task of the loop cannot wait for its own end
  if (!ended_.WaitFor(wait)) {
    base::Logf("webrtc loop shutdown: the loop thread did not end after %lld ms",
               static_cast<long long>(wait.count()));
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) thread_.join();
  return true;
}

GlibLoop::GlibLoop() {
  auto* ctx = g_main_context_new();
  auto* loop = g_main_loop_new(ctx, FALSE);
  context_ = ctx;
  loop_ = loop;
  base::Signal running;
  thread_ = std::thread([ctx, loop, running, ended = ended_]() mutable {
    g_main_context_push_thread_default(ctx);
    // Acquire the context before anyone can post, so IsLoopThread is right from
    // the first task on.
    g_main_context_acquire(ctx);
    running.Raise();
    g_main_loop_run(loop);
    // Told to end: run what was posted before, so that no Invoke waits for a
    // task that never runs.
    for (int i = 0; i < kMaxDrainIterations && g_main_context_iteration(ctx, FALSE); ++i) {
    }
    g_main_context_release(ctx);
    g_main_context_pop_thread_default(ctx);
    ended.Raise();
  });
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
  bool posted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      posted = true;
      Post([&fn, done]() mutable {
        // Raised on every way out, so a throwing task cannot leave the caller waiting.
        struct RaiseOnExit {
          base::Signal s;
          ~RaiseOnExit() { s.Raise(); }
        } guard{done};
        fn();
      });
    }
  }
  if (posted) {
    done.Wait();
    return;
  }
  invokeInPlace(fn);
}

void GlibLoop::invokeInPlace(const std::function<void()>& fn) {
  ended_.Wait();
  std::lock_guard<std::mutex> lock(inPlaceMu_);
  auto* ctx = static_cast<GMainContext*>(context_);
  g_main_context_acquire(ctx);
  // Let go on every way out, so a throwing task cannot keep the context.
  struct ReleaseOnExit {
    GMainContext* ctx;
    ~ReleaseOnExit() { g_main_context_release(ctx); }
  } guard{ctx};
  fn();
}

bool GlibLoop::IsLoopThread() const { return g_main_context_is_owner(static_cast<GMainContext*>(context_)); }

}  // namespace webrtc::transport
