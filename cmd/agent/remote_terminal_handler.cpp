#include "cmd/agent/remote_terminal_handler.hpp"

#include <utility>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/client/http.hpp"
#include "internal/runner/remote_terminal.hpp"
#include "internal/signaling/client.hpp"

namespace agent {

namespace {

void logDiscovered(const client::TerminalSignalingRoom& room) {
  base::Logf("remote terminal p2p room discovered room_id=%s task_id=%s slot=%lld", room.RoomID.c_str(),
             room.TaskID.c_str(), static_cast<long long>(room.Slot));
}

base::Duration connectTimeout() {
  return base::envDurationOrDefault("AGENT_REMOTE_TERMINAL_CONNECT_TIMEOUT", kDefaultRemoteTerminalConnectTimeout);
}

runner::RemoteTerminalHandlerConfig handlerConfig(
    const runner::Config& cfg, const std::shared_ptr<terminalbridge::SharedTerminalManager>& sharedTerminal) {
  runner::RemoteTerminalHandlerConfig handlerCfg;
  handlerCfg.Signaling =
      signaling::NewRESTClient(cfg.ServerURL, std::make_shared<client::HttpClient>(kSignalingRequestTimeout));
  handlerCfg.NewPeer = runner::NewWebRTCRemoteTerminalPeer;
  handlerCfg.NewSession = [sharedTerminal](const client::TerminalSignalingRoom& r) {
    return sharedTerminal->NewSession(runner::remoteTerminalSessionInfo(r));
  };
  handlerCfg.AttachSession = [sharedTerminal](const client::TerminalSignalingRoom& r) {
    return sharedTerminal->Attach(runner::remoteTerminalSessionInfo(r));
  };
  return handlerCfg;
}

}  // namespace

base::Error remoteTerminalRoomHandler(const runner::Config& cfg,
                                      const std::shared_ptr<terminalbridge::SharedTerminalManager>& sharedTerminal,
                                      const base::Context& stop, const std::string& accessToken,
                                      const client::TerminalSignalingRoom& room) {
  logDiscovered(room);
  auto [connectCtx, endConnect] = base::WithTimeout(stop, connectTimeout());
  base::Error err =
      runner::HandleRemoteTerminalSignalingRoom(connectCtx, handlerConfig(cfg, sharedTerminal), accessToken, room);
  endConnect();
  return err;
}

runner::TerminalSignalingRoomHandler bindRemoteTerminalRoomHandler(
    runner::Config cfg, std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal, base::Context stop) {
  return [cfg = std::move(cfg), sharedTerminal = std::move(sharedTerminal), stop = std::move(stop)](
             const std::string& accessToken, const client::TerminalSignalingRoom& room) {
    return remoteTerminalRoomHandler(cfg, sharedTerminal, stop, accessToken, room);
  };
}

boost::asio::awaitable<base::Error> asyncRemoteTerminalRoomHandler(
    runner::Config cfg, std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal, base::Context stop,
    std::string accessToken, client::TerminalSignalingRoom room) {
  logDiscovered(room);
  auto [connectCtx, endConnect] = base::WithTimeout(stop, connectTimeout());
  runner::RemoteTerminalHandlerConfig handlerCfg = handlerConfig(cfg, sharedTerminal);
  base::Error err = co_await runner::AsyncHandleRemoteTerminalSignalingRoom(connectCtx, std::move(handlerCfg),
                                                                           std::move(accessToken), std::move(room));
  endConnect();
  co_return err;
}

runner::AsyncTerminalSignalingRoomHandler bindAsyncRemoteTerminalRoomHandler(
    runner::Config cfg, std::shared_ptr<terminalbridge::SharedTerminalManager> sharedTerminal, base::Context stop) {
  // A plain lambda that starts the coroutine: the coroutine's arguments are
  // its own copies, so nothing it uses lives in this closure.
  return [cfg = std::move(cfg), sharedTerminal = std::move(sharedTerminal), stop = std::move(stop)](
             std::string accessToken, client::TerminalSignalingRoom room) {
    return asyncRemoteTerminalRoomHandler(cfg, sharedTerminal, stop, std::move(accessToken), std::move(room));
  };
}

}  // namespace agent
