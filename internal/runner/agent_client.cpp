#include "internal/runner/agent_client.hpp"

namespace runner {

base::Result<client::Session> ClientAdapter::CreateSession(const std::string& accessToken,
                                                           const std::string& deviceID,
                                                           const std::string& appDeviceID) {
  return c_.CreateSession(accessToken, deviceID, appDeviceID);
}

base::Result<client::Session> ClientAdapter::GetSession(const std::string& accessToken,
                                                        const std::string& sessionID) {
  return c_.GetSession(accessToken, sessionID);
}

base::Result<client::SessionTimeline> ClientAdapter::GetSessionTimeline(const std::string& accessToken,
                                                                        const std::string& sessionID) {
  return c_.GetSessionTimeline(accessToken, sessionID);
}

base::Error ClientAdapter::Heartbeat(const std::string& accessToken, const std::string& deviceID) {
  return c_.Heartbeat(accessToken, deviceID);
}

base::Result<client::TerminalSignalingRooms> ClientAdapter::ListTerminalSignalingRooms(
    const std::string& accessToken, const std::string& deviceID) {
  return c_.ListTerminalSignalingRooms(accessToken, deviceID);
}

base::Result<client::TokenPair> ClientAdapter::Login(const std::string& account, const std::string& password,
                                                     const std::string& clientType) {
  return c_.Login(account, password, clientType);
}

base::Result<client::TokenPair> ClientAdapter::Refresh(const std::string& refreshToken) {
  return c_.Refresh(refreshToken);
}

base::Result<client::Device> ClientAdapter::RegisterDevice(const std::string& accessToken,
                                                           const client::RegisterDeviceRequest& body) {
  return c_.RegisterDevice(accessToken, body);
}

base::Result<client::Session> ClientAdapter::UpdateSessionStatus(const std::string& accessToken,
                                                                 const std::string& sessionID,
                                                                 const std::string& status) {
  return c_.UpdateSessionStatus(accessToken, sessionID, status);
}

}  // namespace runner
