#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <thread>
#include <utility>

#include "cmd/agent/service.hpp"
#include "cmd/agent/shutdown_signal.hpp"

namespace agent {
namespace {

shutdown_handler* handlerSlot = nullptr;  // set once, before the handler is registered
std::atomic<bool> requested{false};

const char* eventName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
    default:
      return nullptr;
  }
}

// The system calls this on a thread it creates for each event. The first
// event runs the orderly end there, which ends the process; later events wait
// for it rather than letting the default handler kill the process midway.
// Returning would let the system end the process at once for the close,
// log-off and shutdown events, so the handler does not return either way.
BOOL WINAPI onConsoleEvent(DWORD type) {
  const char* name = eventName(type);
  if (name == nullptr) return FALSE;
  // A service hears every user's log-off and the system's shutdown here too;
  // its end comes from the service manager, never from someone logging off.
  if (runningAsService()) return type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (requested.exchange(true)) {
    Sleep(INFINITE);
  }
  (*handlerSlot)(name);
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void watchShutdownRequests(shutdown_handler onRequest) {
  handlerSlot = new shutdown_handler(std::move(onRequest));  // lives until the process ends
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void requestShutdown(const char* name) {
  if (requested.exchange(true)) return;
  try {
    std::thread([name] { (*handlerSlot)(name); }).detach();
  } catch (...) {
    (*handlerSlot)(name);  // no thread to spare: end from here
  }
}

void ignoreBrokenPipes() {}

}  // namespace agent

#endif
