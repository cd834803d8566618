// The registry of shared sessions: one shell per registry key, created on the
// first attachment and shared by every later one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/session_info.hpp"

namespace terminal {

class registeredSession;

class SessionRegistry {
 public:
  // The live shared session for the attachment's key, or a new one made by
  // `newSession` and stored under the key (replacing a closed one, whose
  // replay goes with it). The factory runs under the registry's lock, so
  // simultaneous attachments with one key always share one shell. The result
  // is the shared session (offering Snapshot, ReleaseOutput and IsClosed);
  // each attachment takes a stream of its own with Output and gives it back
  // with ReleaseOutput. A factory error is returned unchanged.
  base::Result<std::shared_ptr<PTYSession>> Attach(const SessionInfo& info, const NewSessionFunc& newSession);

  // Removes the shared session of the key and closes it; its close error, or
  // no error when the key had none. The next Attach starts a new shell.
  base::Error Terminate(const SessionInfo& info);

 private:
  // Taken before any shared session's lock, never after; held while a shell
  // is created.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<registeredSession>> sessions_;
};

std::shared_ptr<SessionRegistry> NewSessionRegistry();

}  // namespace terminal
