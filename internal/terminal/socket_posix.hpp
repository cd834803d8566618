// Close-on-exec sockets for the terminal server. Asio opens and accepts
// without the flag, so a shell started in between would inherit the listener
// and every client connection; these helpers close that gap.
#pragma once

namespace terminal {

// Sets close-on-exec on a descriptor; 0, or the errno of the failure.
int setCloseOnExec(int fd);

// Closes a descriptor that no object owns yet.
void closeDescriptor(int fd);

// Whether a descriptor is close-on-exec (for tests).
bool isCloseOnExec(int fd);

enum class AcceptOutcome {
  kAccepted,     // fd holds the new connection
  kWouldBlock,   // nothing is waiting
  kTryAgain,     // interrupted or the peer gave up before it was taken
  kNoResources,  // out of descriptors or memory: pause before accepting again
  kFailed,       // the listener itself failed
};

struct AcceptResult {
  AcceptOutcome outcome = AcceptOutcome::kFailed;
  int fd = -1;
  int err = 0;  // errno, for kFailed
};

// Takes one waiting connection off a non-blocking listener, created
// close-on-exec in the same call.
AcceptResult acceptCloseOnExec(int listenFd);

}  // namespace terminal
