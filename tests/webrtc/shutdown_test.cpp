#include "internal/webrtc/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/post.hpp>

#include "internal/base/loop.hpp"
#include "internal/base/signal.hpp"
#include "internal/webrtc/transport/certificate.hpp"
#include "internal/webrtc/transport/dtls_transport.hpp"
#include "internal/webrtc/transport/glib_loop.hpp"
#include "tests/webrtc/dtls_memory_link.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// Exit codes of the child: which thread still ran once the exit handlers had begun.
constexpr int kLoopRanDuringExit = 3;
constexpr int kGlibRanDuringExit = 4;
constexpr int kDtlsSentDuringExit = 5;

std::atomic<bool> exiting{false};

// What a running loop does within this long is taken as a sign that it runs.
constexpr auto kRunningWithin = 2s;

// Registered after both loops started, so it runs before their own exit
// handlers, as the handlers of anything made later do.
void probeAtExit() {
  exiting.store(true);
  struct Probe {
    void (*post)(std::function<void()>);
    int code;
  };
  const Probe probes[] = {
      {[](std::function<void()> fn) { boost::asio::post(base::Loop::Shared().Executor(), std::move(fn)); },
       kLoopRanDuringExit},
      {[](std::function<void()> fn) { transport::GlibLoop::Instance().Post(std::move(fn)); },
       kGlibRanDuringExit},
  };
  for (const Probe& p : probes) {
    base::Signal ran;
    p.post([ran]() mutable { ran.Raise(); });
    if (ran.WaitFor(kRunningWithin)) std::_Exit(p.code);
  }
}

// Ends the process the way main does, with a DTLS handshake in flight (its
// flights are lost, so the retransmission timer keeps firing on the event
// loop) and libnice's loop up.
[[noreturn]] void endDuringAHandshake() {
  auto [near, far] = transport::testing::MemoryEnd::Pair();
  near->SetFilter([](std::string&) {
    if (exiting.load()) std::_Exit(kDtlsSentDuringExit);
    return false;  // every flight lost
  });
  auto cert = transport::Certificate::Generate();
  if (!cert.ok()) std::_Exit(1);
  transport::DtlsConfig cfg;
  cfg.role = transport::DtlsRole::kClient;
  cfg.certificate = cert.value();
  cfg.remoteFingerprint = cert.value()->Fingerprint();
  auto dtls = transport::DtlsTransport::Create(near, cfg);
  if (!dtls.ok() || dtls.value()->Start()) std::_Exit(1);
  // Kept past main, as a program's globals would be: never destroyed, and
  // reachable from a static, so the leak checker does not count them.
  static auto* const kept = new std::vector<std::shared_ptr<void>>{dtls.value(), far};
  (void)kept;
  transport::GlibLoop::Instance().Invoke([] {});
  std::atexit(probeAtExit);
  ShutdownThreads();
  std::exit(0);
}

// Once main has shut the threads down, the exit handlers run alone. Before,
// the loop and the GLib thread went on running during them (a loop thread
// took an OpenSSL lock the exit handlers had freed).
TEST(ShutdownThreadsDeathTest, ExitHandlersRunWithNoLibraryThreadLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endDuringAHandshake(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace webrtc
