#include "internal/webrtc/shutdown.hpp"

#include "internal/base/loop.hpp"
#include "internal/webrtc/transport/glib_loop.hpp"

namespace webrtc {

bool ShutdownThreads(std::chrono::milliseconds wait) {
  // The event loop first: its handlers may still wait on a libnice task.
  const bool loopEnded = base::Loop::ShutdownIfStarted(wait);
  const bool glibEnded = transport::GlibLoop::ShutdownIfStarted(wait);
  return loopEnded && glibEnded;
}

}  // namespace webrtc
