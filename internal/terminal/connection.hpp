// One upgraded WebSocket connection: the client's frames in (input, resize,
// ping, snapshot, terminate), the shell's output out, and the end action when
// either side stops. Its reader and its output pump are coroutines on the
// connection's strand; input goes into the shell's own queue, and the calls
// that may block (attaching, screen pictures, the end actions and the hooks)
// go to the host's pool. It reaches the rest
// of the server only through ConnectionHost.
#pragma once

#include <memory>

#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/terminal/listener.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/session_info.hpp"

namespace terminal {

// What a connection needs of the server: its session, its end actions, the
// lifecycle hooks, and the pool its blocking calls run on. The calls other
// than Calls are made from that pool, never from the loop.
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
  virtual base::WorkerPool& Calls() = 0;
};

// Serves an upgraded connection (its 101 written) until it ends; runs on the
// connection's strand.
boost::asio::awaitable<void> ServeWebSocketConnection(ConnectionHost& host, std::shared_ptr<Conn> conn,
                                                      SessionInfo info);

// Reports `err` through the host's error hook, off the loop.
boost::asio::awaitable<void> ReportConnectionError(ConnectionHost& host, const SessionInfo& info,
                                                   const base::Error& err);

}  // namespace terminal
