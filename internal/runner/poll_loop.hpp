// The room poll loop: lists the terminal signaling rooms offered to this
// device at a fixed interval, hands each new room to a handler, reports
// failures, and renews its credentials by re-running the bootstrap when
// listing keeps failing or the access token is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/client/model.hpp"
#include "internal/runner/agent_client.hpp"

namespace runner {

// Time between cycles when the configuration gives none.
inline constexpr base::Duration kDefaultTerminalSignalingPollInterval = std::chrono::seconds(1);
// Consecutive failed cycles before re-bootstrapping, when the configuration gives none.
inline constexpr int64_t kDefaultRebootstrapAfterFailures = 3;

// "terminal signaling room handler is required"
extern const base::Error ErrRoomHandlerRequired;

struct TerminalSignalingBootstrapResult {
  std::string AccessToken;
  std::string DeviceID;
};

using TerminalSignalingRoomHandler =
    std::function<base::Error(const std::string& accessToken, const client::TerminalSignalingRoom& room)>;
// The same as a coroutine, for rooms that take no thread of their own.
using AsyncTerminalSignalingRoomHandler =
    std::function<boost::asio::awaitable<base::Error>(std::string accessToken, client::TerminalSignalingRoom room)>;
using TerminalSignalingBootstrap = std::function<base::Result<TerminalSignalingBootstrapResult>()>;
using error_callback = std::function<void(const base::Error&)>;
// Room identifiers already taken, exactly as listed. Only ever grows.
using SeenRooms = std::set<std::string>;

struct TerminalSignalingPollConfig {
  std::string AccessToken;
  std::string DeviceID;
  base::Duration PollInterval{};        // zero or less: 1 s
  std::shared_ptr<SeenRooms> Seen;      // absent: a new empty table; updated in place
  bool HandleAsync = false;             // each new room in a task of its own
  TerminalSignalingRoomHandler Handler; // required, unless HandleAsync with AsyncHandler
  // Asynchronous mode only, preferred to Handler there: each new room is a
  // coroutine on a strand of the loop instead of a thread.
  AsyncTerminalSignalingRoomHandler AsyncHandler;
  // Cycle failures, handler failures (asynchronous mode) and re-bootstrap
  // failures. In asynchronous mode it is called from room tasks too.
  error_callback OnError;
  TerminalSignalingBootstrap Bootstrap;  // optional
  // Called after each successful re-bootstrap, on the loop's thread: the
  // agent's session with the control server is new, so whatever was admitted
  // under the old one may be asked about again. Optional.
  std::function<void()> Rebootstrapped;
  int64_t RebootstrapAfterFailures = 0;  // zero or less: 3
};

// Runs one cycle at once, then one per interval until `ctx` ends (success).
// A running cycle is not interrupted by the end of `ctx`.
base::Error RunTerminalSignalingRoomPollLoop(const base::Context& ctx, agentClient& c,
                                             const TerminalSignalingPollConfig& cfg);

// Lists the rooms and handles each unseen one in turn, waiting for it. A
// handler failure ends the cycle ("handle signaling room %s: %w") and leaves
// that room and the rest for the next cycle. Returns the rooms handled.
std::pair<int64_t, base::Error> PollTerminalSignalingRoomsOnce(agentClient& c, const std::string& accessToken,
                                                               const std::string& deviceID, SeenRooms& seen,
                                                               const TerminalSignalingRoomHandler& handler);

// Lists the rooms and starts a task per unseen room, marking it seen first;
// a handler failure goes to `onError` from the room's task. Returns the rooms
// scheduled without waiting for them.
std::pair<int64_t, base::Error> PollTerminalSignalingRoomsAsyncOnce(agentClient& c, const std::string& accessToken,
                                                                    const std::string& deviceID, SeenRooms& seen,
                                                                    const TerminalSignalingRoomHandler& handler,
                                                                    const error_callback& onError);

// The same with each room a coroutine on a strand of the loop.
std::pair<int64_t, base::Error> PollTerminalSignalingRoomsAsyncOnce(agentClient& c, const std::string& accessToken,
                                                                    const std::string& deviceID, SeenRooms& seen,
                                                                    const AsyncTerminalSignalingRoomHandler& handler,
                                                                    const error_callback& onError);

// Room tasks started by the asynchronous mode that have not finished yet.
int64_t ActiveRoomTasks();
// Waits until no room task is running; false when `deadline` passed first.
bool WaitForRoomTasks(base::TimePoint deadline);

}  // namespace runner
