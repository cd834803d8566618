// The process-wide usrsctp instance shared by every association: its one-time
// set-up, the registry of live associations that usrsctp's callbacks look their
// association up in, and the clock that drives usrsctp's timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/channel.hpp"

struct socket;  // usrsctp's socket, opaque here

namespace webrtc::transport {

class SctpAssociation;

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

  // For usrsctp_set_upcall: wakes the association whose token is `arg`.
  static void SocketUpcall(struct socket* sock, void* arg, int flags);

 private:
  SctpRuntime();
  void tickLoop();

  std::mutex mu_;  // guards everything below
  std::unordered_map<uintptr_t, std::weak_ptr<SctpAssociation>> live_;
  uintptr_t nextId_ = 1;
  std::chrono::steady_clock::time_point idleAfter_{};
  base::Channel<char> wake_{1};
};

}  // namespace webrtc::transport
