// Sockets of the control-API client stay out of the shells the agent starts.
#pragma once

#include <cstdint>

namespace client {

// Keeps the socket from being inherited by child processes. `socket` is the
// platform's socket handle (a descriptor on POSIX, a SOCKET on Windows).
// Returns false when the platform refused; the caller then keeps the socket,
// since the shell start has its own sweep of inherited descriptors.
bool keepSocketFromChildren(uintptr_t socket);

}  // namespace client
