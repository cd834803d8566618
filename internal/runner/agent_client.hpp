// The control API operations the runner needs, as an interface, so that a
// bootstrap run (and the room poll loop) can be driven by any implementation.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/client/client.hpp"
#include "internal/client/model.hpp"

namespace runner {

class agentClient {
 public:
  virtual ~agentClient() = default;

  virtual base::Result<client::Session> CreateSession(const std::string& accessToken, const std::string& deviceID,
                                                      const std::string& appDeviceID) = 0;
  virtual base::Result<client::Session> GetSession(const std::string& accessToken, const std::string& sessionID) = 0;
  virtual base::Result<client::SessionTimeline> GetSessionTimeline(const std::string& accessToken,
                                                                   const std::string& sessionID) = 0;
  virtual base::Error Heartbeat(const std::string& accessToken, const std::string& deviceID) = 0;
  virtual base::Result<client::TerminalSignalingRooms> ListTerminalSignalingRooms(const std::string& accessToken,
                                                                                  const std::string& deviceID) = 0;
  virtual base::Result<client::TokenPair> Login(const std::string& account, const std::string& password,
                                                const std::string& clientType) = 0;
  virtual base::Result<client::TokenPair> Refresh(const std::string& refreshToken) = 0;
  virtual base::Result<client::Device> RegisterDevice(const std::string& accessToken,
                                                      const client::RegisterDeviceRequest& body) = 0;
  virtual base::Result<client::Session> UpdateSessionStatus(const std::string& accessToken,
                                                            const std::string& sessionID,
                                                            const std::string& status) = 0;
};

// The control API client seen through agentClient.
class ClientAdapter final : public agentClient {
 public:
  explicit ClientAdapter(client::Client c) : c_(std::move(c)) {}

  const client::Client& API() const { return c_; }

  base::Result<client::Session> CreateSession(const std::string& accessToken, const std::string& deviceID,
                                              const std::string& appDeviceID) override;
  base::Result<client::Session> GetSession(const std::string& accessToken, const std::string& sessionID) override;
  base::Result<client::SessionTimeline> GetSessionTimeline(const std::string& accessToken,
                                                           const std::string& sessionID) override;
  base::Error Heartbeat(const std::string& accessToken, const std::string& deviceID) override;
  base::Result<client::TerminalSignalingRooms> ListTerminalSignalingRooms(const std::string& accessToken,
                                                                          const std::string& deviceID) override;
  base::Result<client::TokenPair> Login(const std::string& account, const std::string& password,
                                        const std::string& clientType) override;
  base::Result<client::TokenPair> Refresh(const std::string& refreshToken) override;
  base::Result<client::Device> RegisterDevice(const std::string& accessToken,
                                              const client::RegisterDeviceRequest& body) override;
  base::Result<client::Session> UpdateSessionStatus(const std::string& accessToken, const std::string& sessionID,
                                                    const std::string& status) override;

 private:
  client::Client c_;
};

}  // namespace runner
