#ifndef _WIN32

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "cmd/agent/shutdown_signal.hpp"

namespace agent {

void watchShutdownRequests(shutdown_handler onRequest) {
  // A closed log pipe or a peer that went away must end a write with an
  // error, never the whole agent. Shells get the default back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked here, before any thread exists, so that every thread inherits the
  // mask and only the waiting thread below ever sees the two signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onRequest = std::move(onRequest)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onRequest(sig == SIGINT ? "SIGINT" : "SIGTERM");
  }).detach();
}

void requestShutdown(const char*) { ::kill(::getpid(), SIGTERM); }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace agent

#endif
