// The entry's room handler: one call per room offered to this device, bound
// to the agent's configuration and its one shared terminal manager.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/client/model.hpp"
#include "internal/runner/bootstrap.hpp"
#include "internal/runner/poll_loop.hpp"
#include "internal/terminalbridge/manager.hpp"

namespace agent {

// How long a room may take from discovery to an open data channel.
inline constexpr base::Duration kDefaultRemoteTerminalConnectTimeout = std::chrono::seconds(30);
// Overall time-out of each signaling request.
inline constexpr base::Duration kSignalingRequestTimeout = std::chrono::seconds(10);

// Serves one room: logs its discovery, reads AGENT_REMOTE_TERMINAL_CONNECT_TIMEOUT,
// makes a signaling client for cfg.ServerURL and runs the room handler with
// the manager's sessions. `stop` ends the connect phase early (the process's
// shutdown); it never ends a terminal that is already being served.
base::Error remoteTerminalRoomHandler(const runner::Config& cfg,
                                      const std::shared_ptr<terminalbridge::SharedTerminalManager>& sharedTerminal,
                                      const base::Context& stop, const std::string& accessToken,
                                      const client::TerminalSignalingRoom& room);

// The handler in the poll loop's shape.
runner::TerminalSignalingRoomHandler bindRemoteTerminalRoomHandler(
    runner::Config cfg, std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal, base::Context stop);

// The same as a coroutine for a strand of the loop (no thread per room), with
// the same connect deadline.
boost::asio::awaitable<base::Error> asyncRemoteTerminalRoomHandler(
    runner::Config cfg, std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal, base::Context stop,
    std::string accessToken, client::TerminalSignalingRoom room);

// The coroutine in the poll loop's shape.
runner::AsyncTerminalSignalingRoomHandler bindAsyncRemoteTerminalRoomHandler(
    runner::Config cfg, std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal, base::Context stop);

}  // namespace agent
