#include "cmd/agent/remote_terminal_handler.hpp"

#include <utility>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/client/http.hpp"
#include "internal/runner/remote_terminal.hpp"
#include "internal/signaling/client.hpp"

namespace agent {

base::Error remoteTerminalRoomHandler(const runner::Config& cfg,
                                      const std::shared_ptr<terminalbridge::SharedTerminalManager>& sharedTerminal,
                                      const base::Context& stop, const std::string& accessToken,
                                      const client::TerminalSignalingRoom& room) {
  base::Logf("remote terminal p2p room discovered room_id=%s task_id=%s slot=%lld", room.RoomID.c_str(),
             room.TaskID.c_str(), static_cast<long long>(room.Slot));
  const base::Duration connectTimeout =
      base::envDurationOrDefault("AGENT_REMOTE_TERMINAL_CONNECT_TIMEOUT", kDefaultRemoteTerminalConnectTimeout);
  auto [connectCtx, endConnect] = base::WithTimeout(stop, connectTimeout);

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
  base::Error err = runner::HandleRemoteTerminalSignalingRoom(connectCtx, handlerCfg, accessToken, room);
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

}  // namespace agent
