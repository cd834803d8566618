// One upgraded WebSocket connection: the client's frames in (input, resize,
// ping, snapshot, terminate), the shell's output out, and the end action when
// either side stops. It reaches the rest of the server only through
// ConnectionHost.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/terminal/listener.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/session_info.hpp"

namespace terminal {

// What a connection needs of the server: its session, its end actions and
// the lifecycle hooks.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // The session the connection attaches to (shared or its own).
  virtual base::Result<std::shared_ptr<PTYSession>> Attach(const SessionInfo& info) = 0;
  // End action of a connection that leaves its shell running (or, without a
  // registry, closes its own).
  virtual void Detach(const SessionInfo& info, PTYSession& session) = 0;
  // End action after the client's "terminate".
  virtual void Terminate(const SessionInfo& info, PTYSession& session) = 0;
  virtual void Started(const SessionInfo& info) = 0;
  // Reports a failure to the error hook; an empty error is ignored.
  virtual void Failed(const SessionInfo& info, const base::Error& err) = 0;
  // Runs `task` on a task of its own; false when the server is shutting down.
  virtual bool Spawn(std::function<void()> task) = 0;
};

// Serves an upgraded connection (its 101 written) until it ends, on the
// calling task; the output goes out from a task of its own.
void ServeWebSocketConnection(ConnectionHost& host, const std::shared_ptr<Conn>& conn, const SessionInfo& info);

}  // namespace terminal
