#include "internal/runner/bootstrap.hpp"

#include "internal/base/log.hpp"
#include "internal/client/client.hpp"
#include "internal/runner/refresh.hpp"

namespace runner {

base::Result<SessionBootstrapResult> RunSessionBootstrap(const Config& cfg) {
  ClientAdapter c(client::New(cfg.ServerURL));
  return runSessionBootstrapWithClient(cfg, c);
}

base::Result<SessionBootstrapResult> runSessionBootstrapWithClient(const Config& cfg, agentClient& c) {
  // Login, registration and heartbeat are not retried on a rejected token: a
  // token that fails this early fails the run, and the caller starts afresh.
  base::Result<client::TokenPair> login = c.Login(cfg.Account, cfg.Password, kAgentClientType);
  if (!login.ok()) return base::Wrap("login", login.error());
  client::TokenPair tokens = std::move(login.value());

  client::RegisterDeviceRequest reg;
  reg.DeviceName = cfg.DeviceName;
  reg.DeviceOSType = cfg.DeviceOSType;
  reg.DeviceFingerprint = cfg.DeviceFingerprint;
  reg.AgentVersion = cfg.AgentVersion;
  reg.LanAddresses = {cfg.LanAddress};
  reg.AgentCertFingerprint = cfg.AgentCertFingerprint;
  base::Result<client::Device> device = c.RegisterDevice(tokens.AccessToken, reg);
  if (!device.ok()) return base::Wrap("register", device.error());
  // The server's identifier from here on, whatever the configuration holds.
  const std::string deviceID = device->DeviceID;

  if (base::Error err = c.Heartbeat(tokens.AccessToken, deviceID)) return base::Wrap("heartbeat", err);

  base::Result<client::Session> created = createSessionWithRefreshRetry(c, tokens, deviceID, cfg.AppDeviceID);
  if (!created.ok()) return base::Wrap("create session", created.error());
  client::Session createdSession = std::move(created.value());

  base::Result<client::Session> detail = getSessionWithRefreshRetry(c, tokens, createdSession.SessionID);
  if (!detail.ok()) return base::Wrap("get session", detail.error());
  client::Session sessionDetail = std::move(detail.value());

  bool recovered = false;
  if (sessionDetail.Status == kClosedStatus) {
    base::Logf("agent recovery action=closed_session_recreate old_session_id=%s", createdSession.SessionID.c_str());
    base::Result<client::Session> again = createSessionWithRefreshRetry(c, tokens, deviceID, cfg.AppDeviceID);
    if (!again.ok()) return base::Wrap("recover create session", again.error());
    createdSession = std::move(again.value());

    base::Result<client::Session> reread = getSessionWithRefreshRetry(c, tokens, createdSession.SessionID);
    if (!reread.ok()) return base::Wrap("recover get session", reread.error());
    sessionDetail = std::move(reread.value());
    if (sessionDetail.Status == kClosedStatus) return base::NewError("recovered session still closed");
    recovered = true;
  }

  if (cfg.AdvanceSessionStatus) {
    base::Result<client::Session> confirming =
        updateSessionWithRefreshRetry(c, tokens, createdSession.SessionID, "confirming");
    if (!confirming.ok()) return base::Wrap("update session status confirming", confirming.error());
    base::Result<client::Session> ready = updateSessionWithRefreshRetry(c, tokens, createdSession.SessionID, "ready");
    if (!ready.ok()) return base::Wrap("update session status ready", ready.error());
    sessionDetail = std::move(ready.value());
  }

  if (recovered) {
    base::Logf("agent recovery action=closed_session_recreate result=success session_id=%s",
               createdSession.SessionID.c_str());
  }

  SessionBootstrapResult result;
  if (!cfg.DisableSessionTimeline) {
    base::Result<client::SessionTimeline> timeline =
        getSessionTimelineWithRefreshRetry(c, tokens, createdSession.SessionID);
    if (!timeline.ok()) return base::Wrap("get session timeline", timeline.error());
    result.Timeline = std::move(timeline.value());
    result.TimelineItemCount = static_cast<int64_t>(result.Timeline.Items.size());
  }
  result.AccessToken = tokens.AccessToken;
  result.RefreshToken = tokens.RefreshToken;
  result.DeviceID = deviceID;
  result.CreatedSession = std::move(createdSession);
  result.SessionDetail = std::move(sessionDetail);
  return result;
}

}  // namespace runner
