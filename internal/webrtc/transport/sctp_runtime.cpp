#include "internal/webrtc/transport/sctp_runtime.hpp"

#include <boost/asio/post.hpp>

#include "internal/webrtc/transport/sctp_association.hpp"

// Last: on Windows it defines the fixed-width integer names as macros, which
// Boost's headers (Asio, through ours) cannot take.
#include <usrsctp.h>

namespace webrtc::transport {
namespace {

using Clock = std::chrono::steady_clock;

// usrsctp's timer wheel is advanced in steps of this size (its own timer
// thread, which we do not start, uses the same step).
constexpr auto kTimerTick = std::chrono::milliseconds(10);
// Timers keep running this long after the last association went away, so
// that usrsctp can finish what it frees lazily.
constexpr auto kTimerGrace = std::chrono::seconds(5);
// Retransmission timer bounds, shorter than the SCTP defaults (RFC 4960
// section 15: 3 s initial, 1 s minimum, 60 s maximum) as befits an
// interactive session, in the range browsers use.
constexpr uint32_t kRtoInitialMs = 1000;
constexpr uint32_t kRtoMinMs = 200;
constexpr uint32_t kRtoMaxMs = 10000;
constexpr uint32_t kDelayedSackMs = 20;
// usrsctp refuses new messages (EWOULDBLOCK) past this many chunks queued;
// its default of 512 would stall a full send buffer of small messages.
constexpr uint32_t kMaxChunksOnQueue = 8192;

// usrsctp calls this with its locks held: look the association up in the
// registry (it may be closing or gone), never let an exception out.
int connOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*setDf*/) {
  try {
    if (auto association = SctpRuntime::Get().Find(addr)) association->OnOutput(buffer, length);
  } catch (...) {
    // A lost packet; SCTP retransmits.
  }
  return 0;
}

}  // namespace

SctpRuntime& SctpRuntime::Get() {
  static SctpRuntime* runtime = new SctpRuntime();  // lives as long as the process
  return *runtime;
}

SctpRuntime::SctpRuntime() : strand_(base::Loop::Shared().MakeStrand()), timer_(strand_) {
  // usrsctp_init would also start usrsctp's own threads and open raw SCTP
  // sockets on the host's interfaces (as root it can), which an AF_CONN-only
  // user has no use for.
  usrsctp_init_nothreads(0, &connOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Partial reliability (RFC 3758) and stream reconfiguration (RFC 6525)
  // are both required for data channels (RFC 8831 section 6.1).
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // Associations over DTLS are single-homed (RFC 8261), so address
  // reconfiguration has no use, and AUTH would only serve it. Support for
  // stream reconfiguration is still announced in the INIT.
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
  usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
  usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_init_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(kDelayedSackMs);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
}

void* SctpRuntime::Register(const std::shared_ptr<SctpAssociation>& association) {
  std::lock_guard<std::mutex> lock(mu_);
  const uintptr_t id = nextId_++;
  live_[id] = association;
  armLocked();
  return reinterpret_cast<void*>(id);
}

void SctpRuntime::Unregister(void* token) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(reinterpret_cast<uintptr_t>(token));
  if (live_.empty()) idleAfter_ = Clock::now() + kTimerGrace;
}

std::shared_ptr<SctpAssociation> SctpRuntime::Find(void* token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(reinterpret_cast<uintptr_t>(token));
  return it == live_.end() ? nullptr : it->second.lock();
}

void SctpRuntime::SocketUpcall(struct socket* /*sock*/, void* arg, int /*flags*/) {
  try {
    if (auto association = Get().Find(arg)) association->Wake();
  } catch (...) {
  }
}

bool SctpRuntime::TimerArmed() {
  std::lock_guard<std::mutex> lock(mu_);
  return armed_;
}

void SctpRuntime::armLocked() {
  if (armed_) return;
  armed_ = true;
  boost::asio::post(strand_, [this] {
    last_ = Clock::now();
    scheduleTick();
  });
}

void SctpRuntime::scheduleTick() {
  timer_.expires_after(kTimerTick);
  // The runtime is never destroyed, so the wait may hold `this`.
  timer_.async_wait([this](const boost::system::error_code&) { tick(); });
}

// Advances usrsctp's timers by the time that really passed (a busy loop may
// serve a tick late), then waits for the next step, or stops once no
// association has been left for the grace period. usrsctp may send packets
// from here, which looks associations up in the registry: mu_ is not held.
void SctpRuntime::tick() {
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_.empty() && now >= idleAfter_) {
      armed_ = false;
      return;
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
  if (elapsed.count() > 0) {
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
    last_ += elapsed;
  }
  scheduleTick();
}

}  // namespace webrtc::transport
