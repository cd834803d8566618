// Capacities of the shared sessions, in one place.
#pragma once

#include <cstddef>

namespace terminal {

// Output chunks a shared session keeps for a new attachment. Counted in
// chunks (one read of the shell each), not bytes.
inline constexpr size_t maxReplayChunks = 2000;

// Each attached output stream has two queues of this size: the live queue
// that the session offers chunks to (dropping when it is full) and the
// stream queue its reader takes them from.
inline constexpr size_t kStreamQueueCapacity = 256;

// Thread names (at most 15 characters) of a shared session's fan-out task and
// of each stream's forwarder.
inline constexpr const char* kFanOutThreadName = "term-fanout";
inline constexpr const char* kForwarderThreadName = "term-forward";

}  // namespace terminal
