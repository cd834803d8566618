#include <winsock2.h>
#include <windows.h>

#include "internal/client/socket_inherit.hpp"

namespace client {

// Winsock sockets are inheritable by default.
bool keepSocketFromChildren(uintptr_t socket) {
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace client
