// The process-wide usrsctp instance shared by every association: its one-time
// set-up, the registry of live associations that usrsctp's callbacks look their
// association up in, and the clock that drives usrsctp's timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/steady_timer.hpp>

#include "internal/base/loop.hpp"

struct socket;  // usrsctp's socket, opaque here

namespace webrtc::transport {

class SctpAssociation;

// usrsctp runs without threads of its own: its timers are advanced by a timer
// of the shared event loop, armed only while an association exists (and for
// a short grace after the last one), so an idle process is never woken for it.
class SctpRuntime {
 public:
  // Initialises usrsctp on first use; lives as long as the process.
  static SctpRuntime& Get();

  // Returns the association's AF_CONN address (the registry key); the timers
  // run from the first registration on.
  void* Register(const std::shared_ptr<SctpAssociation>& association);
  void Unregister(void* token);
  // The live association behind a token, or null once it has gone.
  std::shared_ptr<SctpAssociation> Find(void* token);

  // Whether usrsctp's timers are being driven (a tick is pending or running).
  bool TimerArmed();

  // For usrsctp_set_upcall: wakes the association whose token is `arg`.
  static void SocketUpcall(struct socket* sock, void* arg, int flags);

 private:
  SctpRuntime();
  void armLocked();
  void scheduleTick();  // on strand_
  void tick();          // on strand_

  base::Loop::Strand strand_;
  // Strand-only.
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_{};

  std::mutex mu_;  // guards everything below; never held while usrsctp runs
  std::unordered_map<uintptr_t, std::weak_ptr<SctpAssociation>> live_;
  uintptr_t nextId_ = 1;
  std::chrono::steady_clock::time_point idleAfter_{};
  bool armed_ = false;  // a tick is scheduled; cleared by the tick that finds nothing to do
};

}  // namespace webrtc::transport
