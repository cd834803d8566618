// The terminal server's socket helpers on Windows (declared in socket_posix.hpp).
// Shells are created with handle inheritance off, so nothing leaks into them
// either way; the listener and connections are still made non-inheritable so
// that no other child process of the agent can hold them open.
#ifdef _WIN32

#include <winsock2.h>

#include "internal/terminal/socket_posix.hpp"

namespace terminal {
namespace {

// Kernel handles, sockets included, carry 32 significant bits on 64-bit
// Windows too (kept so for 32-bit interop), so a socket fits the descriptor type.
HANDLE asHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }
SOCKET asSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

int setCloseOnExec(int fd) {
  if (!SetHandleInformation(asHandle(fd), HANDLE_FLAG_INHERIT, 0)) return static_cast<int>(GetLastError());
  return 0;
}

void closeDescriptor(int fd) { (void)::closesocket(asSocket(fd)); }

bool isCloseOnExec(int fd) {
  DWORD flags = 0;
  return GetHandleInformation(asHandle(fd), &flags) && (flags & HANDLE_FLAG_INHERIT) == 0;
}

AcceptResult acceptCloseOnExec(int listenFd) {
  AcceptResult r;
  SOCKET s = ::accept(asSocket(listenFd), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    r.fd = static_cast<int>(s);
    (void)setCloseOnExec(r.fd);
    r.outcome = AcceptOutcome::kAccepted;
    return r;
  }
  r.err = WSAGetLastError();
  switch (r.err) {
    case WSAEWOULDBLOCK:
      r.outcome = AcceptOutcome::kWouldBlock;
      break;
    case WSAEINTR:
    case WSAECONNRESET:  // the peer gave up before it was taken
    case WSAECONNABORTED:
    case WSAENETDOWN:
      r.outcome = AcceptOutcome::kTryAgain;
      break;
    case WSAEMFILE:
    case WSAENOBUFS:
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
