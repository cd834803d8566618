#include "internal/runner/poll_loop.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/ticker.hpp"
#include "internal/runner/refresh.hpp"

namespace runner {

const base::Error ErrRoomHandlerRequired = base::NewError("terminal signaling room handler is required");

namespace {

// Room tasks run detached (the loop never waits for them); this count lets
// the process wait for them when it shuts down.
class RoomTaskTracker {
 public:
  void Started() {
    std::lock_guard<std::mutex> lock(mu_);
    active_++;
  }
  void Finished() {
    std::vector<base::Signal> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--active_ == 0) wake.swap(idle_);
    }
    for (auto& s : wake) s.Raise();
  }
  int64_t Active() {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }
  bool Wait(base::TimePoint deadline) {
    base::Signal idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ == 0) return true;
      idle_.push_back(idle);
    }
    return idle.WaitUntil(deadline);
  }

 private:
  std::mutex mu_;  // guards active_ and idle_
  int64_t active_ = 0;
  std::vector<base::Signal> idle_;
};

RoomTaskTracker& roomTasks() {
  static RoomTaskTracker* t = new RoomTaskTracker();  // outlives detached tasks at exit
  return *t;
}


base::Error handleError(const std::string& roomID, const base::Error& err) {
  return base::Wrap("handle signaling room " + roomID, err);
}

// One room as a coroutine; its arguments are its own copies.
boost::asio::awaitable<void> roomTask(AsyncTerminalSignalingRoomHandler handler, error_callback onError,
                                      std::string accessToken, client::TerminalSignalingRoom room) {
  base::Error err = co_await handler(accessToken, room);
  if (err && onError) onError(handleError(room.RoomID, err));
  roomTasks().Finished();
}

}  // namespace

int64_t ActiveRoomTasks() { return roomTasks().Active(); }

bool WaitForRoomTasks(base::TimePoint deadline) { return roomTasks().Wait(deadline); }

std::pair<int64_t, base::Error> PollTerminalSignalingRoomsOnce(agentClient& c, const std::string& accessToken,
                                                               const std::string& deviceID, SeenRooms& seen,
                                                               const TerminalSignalingRoomHandler& handler) {
  base::Result<client::TerminalSignalingRooms> rooms = c.ListTerminalSignalingRooms(accessToken, deviceID);
  if (!rooms.ok()) return {0, base::Wrap("list terminal signaling rooms", rooms.error())};
  int64_t handled = 0;
  for (const client::TerminalSignalingRoom& room : rooms->Items) {
    if (seen.count(room.RoomID)) continue;
    if (base::Error err = handler(accessToken, room)) return {handled, handleError(room.RoomID, err)};
    seen.insert(room.RoomID);
    handled++;
  }
  return {handled, base::Error()};
}

namespace {

// Lists the rooms and starts a task for each new one with `start`, which may
// throw when the task cannot be started.
template <class StartTask>
std::pair<int64_t, base::Error> scheduleNewRooms(agentClient& c, const std::string& accessToken,
                                                 const std::string& deviceID, SeenRooms& seen,
                                                 const error_callback& onError, const StartTask& start) {
  base::Result<client::TerminalSignalingRooms> rooms = c.ListTerminalSignalingRooms(accessToken, deviceID);
  if (!rooms.ok()) return {0, base::Wrap("list terminal signaling rooms", rooms.error())};
  int64_t scheduled = 0;
  for (const client::TerminalSignalingRoom& room : rooms->Items) {
    if (seen.count(room.RoomID)) continue;
    // Taken before the task starts: a room is handed out once, whatever its outcome.
    seen.insert(room.RoomID);
    roomTasks().Started();
    try {
      start(room);
    } catch (const std::exception& ex) {
      roomTasks().Finished();
      if (onError) onError(handleError(room.RoomID, base::NewError(std::string("start room task: ") + ex.what())));
      continue;
    }
    scheduled++;
  }
  return {scheduled, base::Error()};
}

}  // namespace

std::pair<int64_t, base::Error> PollTerminalSignalingRoomsAsyncOnce(agentClient& c, const std::string& accessToken,
                                                                    const std::string& deviceID, SeenRooms& seen,
                                                                    const TerminalSignalingRoomHandler& handler,
                                                                    const error_callback& onError) {
  return scheduleNewRooms(c, accessToken, deviceID, seen, onError,
                          [&](const client::TerminalSignalingRoom& room) {
                            std::thread([handler, onError, accessToken, room] {
                              if (base::Error err = handler(accessToken, room)) {
                                if (onError) onError(handleError(room.RoomID, err));
                              }
                              roomTasks().Finished();
                            }).detach();
                          });
}

std::pair<int64_t, base::Error> PollTerminalSignalingRoomsAsyncOnce(agentClient& c, const std::string& accessToken,
                                                                    const std::string& deviceID, SeenRooms& seen,
                                                                    const AsyncTerminalSignalingRoomHandler& handler,
                                                                    const error_callback& onError) {
  return scheduleNewRooms(c, accessToken, deviceID, seen, onError, [&](const client::TerminalSignalingRoom& room) {
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), roomTask(handler, onError, accessToken, room),
                          boost::asio::detached);
  });
}

base::Error RunTerminalSignalingRoomPollLoop(const base::Context& ctx, agentClient& c,
                                             const TerminalSignalingPollConfig& cfg) {
  const bool coroutines = cfg.HandleAsync && cfg.AsyncHandler;
  if (!cfg.Handler && !coroutines) return ErrRoomHandlerRequired;
  std::shared_ptr<SeenRooms> seen = cfg.Seen ? cfg.Seen : std::make_shared<SeenRooms>();
  std::string accessToken = cfg.AccessToken;
  std::string deviceID = cfg.DeviceID;
  const base::Duration interval =
      cfg.PollInterval > base::Duration::zero() ? cfg.PollInterval : kDefaultTerminalSignalingPollInterval;
  const int64_t threshold =
      cfg.RebootstrapAfterFailures > 0 ? cfg.RebootstrapAfterFailures : kDefaultRebootstrapAfterFailures;
  int64_t failures = 0;

  auto cycle = [&] {
    base::Error err;
    if (coroutines) {
      err = PollTerminalSignalingRoomsAsyncOnce(c, accessToken, deviceID, *seen, cfg.AsyncHandler, cfg.OnError).second;
    } else if (cfg.HandleAsync) {
      err = PollTerminalSignalingRoomsAsyncOnce(c, accessToken, deviceID, *seen, cfg.Handler, cfg.OnError).second;
    } else {
      err = PollTerminalSignalingRoomsOnce(c, accessToken, deviceID, *seen, cfg.Handler).second;
    }
    if (!err) {
      failures = 0;
      return;
    }
    failures++;
    if (cfg.OnError) cfg.OnError(err);
    if (!cfg.Bootstrap) return;
    // A refused token will not heal by waiting; anything else gets a few tries first.
    if (!isInvalidAccessTokenError(err) && failures < threshold) return;
    base::Result<TerminalSignalingBootstrapResult> fresh = cfg.Bootstrap();
    if (!fresh.ok()) {
      // The count stays, so the next failed cycle tries again at once.
      if (cfg.OnError) cfg.OnError(base::Wrap("terminal signaling rebootstrap", fresh.error()));
      return;
    }
    if (!fresh->AccessToken.empty()) accessToken = fresh->AccessToken;
    if (!fresh->DeviceID.empty()) deviceID = fresh->DeviceID;
    failures = 0;
    base::Logf("terminal signaling rebootstrap completed device_id=%s", deviceID.c_str());
    if (cfg.Rebootstrapped) cfg.Rebootstrapped();
  };

  cycle();
  if (ctx.IsDone()) return base::Error();
  base::Ticker ticker(interval);
  while (ticker.Wait(ctx)) cycle();
  return base::Error();
}

}  // namespace runner
