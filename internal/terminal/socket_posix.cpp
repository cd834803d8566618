#ifndef _WIN32

#include "internal/terminal/socket_posix.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace terminal {

int setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  if ((flags & FD_CLOEXEC) != 0) return 0;
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return errno;
  return 0;
}

void closeDescriptor(int fd) { (void)::close(fd); }

bool isCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

AcceptResult acceptCloseOnExec(int listenFd) {
  AcceptResult r;
  r.fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (r.fd >= 0) {
    r.outcome = AcceptOutcome::kAccepted;
    return r;
  }
  r.err = errno;
  switch (r.err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      r.outcome = AcceptOutcome::kWouldBlock;
      break;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by a firewall rule
    // Linux passes pending network errors of the new connection to accept;
    // they concern that connection only.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      r.outcome = AcceptOutcome::kTryAgain;
      break;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      r.outcome = AcceptOutcome::kNoResources;
      break;
    default:
      r.outcome = AcceptOutcome::kFailed;
      break;
  }
  return r;
}

}  // namespace terminal

#endif
