#include <fcntl.h>

#include "internal/client/socket_inherit.hpp"

namespace client {

bool keepSocketFromChildren(uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace client
