// Opening and closing peers many times, in every way they end, leaves no file
// descriptor or thread behind (memory is checked by the sanitizer builds).
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/webrtc/peer.hpp"
#include "tests/webrtc/peer_test_app.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using testing::App;

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
size_t fds() { return countEntries("/proc/self/fd"); }
size_t threads() { return countEntries("/proc/self/task"); }

enum class Ending { kAgentClose, kAppClose, kChannelClose, kDropped, kBeforeConnect };

void cycle(Ending how) {
  auto app = std::make_unique<App>();
  auto agent = newWebRTCPeerWithAddressFilter(false, {}, testing::LoopbackOnly).value();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  if (how == Ending::kBeforeConnect) {
    (void)agent->AcceptOffer(ctx, app->OfferPayload());
    ASSERT_FALSE(agent->Close());
    return;
  }
  auto negotiated = testing::Negotiate(*app, *agent, ctx);
  ASSERT_FALSE(negotiated) << negotiated.Message();
  testing::CandidatePump pump(*app, agent);
  auto dc = agent->OpenDataChannel(ctx);
  ASSERT_TRUE(dc.ok()) << dc.error().Message();
  ASSERT_TRUE(app->opened.WaitFor(10s));
  ASSERT_FALSE(app->channel->SendText("ping"));
  std::string m;
  ASSERT_EQ(dc.value()->Messages().Receive(m, ctx), base::RecvStatus::kOk);
  switch (how) {
    case Ending::kAgentClose:
      ASSERT_FALSE(agent->Close());
      break;
    case Ending::kAppClose:
      ASSERT_FALSE(app->pc->Close());
      ASSERT_TRUE(dc.value()->Done().WaitFor(10s));
      break;
    case Ending::kChannelClose:
      app->channel->Close();
      ASSERT_TRUE(dc.value()->Done().WaitFor(10s));
      break;
    case Ending::kDropped:  // the last references simply go
    case Ending::kBeforeConnect:
      break;
  }
}

bool settlesAt(size_t fdLimit, size_t threadLimit, std::chrono::seconds within) {
  auto until = base::Clock::now() + within;
  while (base::Clock::now() < until) {
    if (fds() <= fdLimit && threads() <= threadLimit) return true;
    base::SleepFor(20ms, base::Signal::Never());
  }
  return fds() <= fdLimit && threads() <= threadLimit;
}

TEST(PeerLeak, ManyOpenCloseCyclesLeaveNoFdOrThread) {
  // The first cycle starts what lives for the process: the GLib loop thread,
  // the timer thread, SCTP's timer thread, the shared certificate.
  cycle(Ending::kAgentClose);
  ASSERT_TRUE(settlesAt(SIZE_MAX, SIZE_MAX, 1s));
  base::SleepFor(200ms, base::Signal::Never());
  const size_t baseFds = fds(), baseThreads = threads();

  const Ending endings[] = {Ending::kAgentClose, Ending::kAppClose, Ending::kChannelClose, Ending::kDropped,
                            Ending::kBeforeConnect};
  for (int round = 0; round < 4; ++round) {
    for (Ending how : endings) {
      cycle(how);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_TRUE(settlesAt(baseFds, baseThreads, 10s))
      << "fds " << fds() << " (was " << baseFds << "), threads " << threads() << " (was " << baseThreads << ")";
}

// Threads nobody joins (the event loop's, pool threads ending for want of
// work) can end after main has returned, while the exit steps run. Such a
// thread's OpenSSL state must still be freed: with OpenSSL's own exit-time
// cleanup in place, a thread ending after it dropped its error queue unfreed
// (the leak check's 904 bytes, about 1 run in 50 of the peer tests). Here the
// order is made certain: the thread is let go by an exit step registered
// before OpenSSL was set up, so it runs after any cleanup OpenSSL registered.
// Only the address-sanitizer build sees a difference (its leak check fails
// the exit); elsewhere the case passes either way.
TEST(PeerLeakDeathTest, AThreadEndingDuringExitFreesItsOpenSSLState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::promise<void> exiting;
        static std::thread* late = nullptr;
        std::atexit([] {
          exiting.set_value();
          late->join();
        });
        std::promise<void> used;
        late = new std::thread([&used] {
          // What the agent's threads do: the library is set up the ordinary
          // way (as curl and the DTLS transport do) and the thread's error
          // queue is in use.
          OPENSSL_init_ssl(0, nullptr);
          ERR_clear_error();
          used.set_value();
          exiting.get_future().wait();
        });
        used.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace webrtc
