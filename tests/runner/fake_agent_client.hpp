// A scriptable agentClient: each operation answers from its own queue (a
// success with an empty record once the queue is empty) and every call is
// written to a trace shared with the log lines, so tests can check the order.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/client.hpp"
#include "internal/runner/agent_client.hpp"

namespace testfake {

class FakeAgentClient : public runner::agentClient {
 public:
  // "op token args..." per call; tests may append their own entries.
  std::vector<std::string> trace;

  std::deque<base::Result<client::TokenPair>> login, refresh;
  std::deque<base::Result<client::Device>> registerDevice;
  std::deque<base::Error> heartbeat;
  std::deque<base::Result<client::Session>> createSession, getSession, updateSession;
  std::deque<base::Result<client::SessionTimeline>> timeline;
  std::deque<base::Result<client::TerminalSignalingRooms>> rooms;

  base::Result<client::Session> CreateSession(const std::string& token, const std::string& deviceID,
                                              const std::string& appDeviceID) override {
    trace.push_back("create " + token + " " + deviceID + " " + appDeviceID);
    return next(createSession);
  }
  base::Result<client::Session> GetSession(const std::string& token, const std::string& sessionID) override {
    trace.push_back("get " + token + " " + sessionID);
    return next(getSession);
  }
  base::Result<client::SessionTimeline> GetSessionTimeline(const std::string& token,
                                                           const std::string& sessionID) override {
    trace.push_back("timeline " + token + " " + sessionID);
    return next(timeline);
  }
  base::Error Heartbeat(const std::string& token, const std::string& deviceID) override {
    trace.push_back("heartbeat " + token + " " + deviceID);
    if (heartbeat.empty()) return base::Error();
    base::Error e = heartbeat.front();
    heartbeat.pop_front();
    return e;
  }
  base::Result<client::TerminalSignalingRooms> ListTerminalSignalingRooms(const std::string& token,
                                                                          const std::string& deviceID) override {
    trace.push_back("rooms " + token + " " + deviceID);
    return next(rooms);
  }
  base::Result<client::TokenPair> Login(const std::string& account, const std::string& password,
                                        const std::string& clientType) override {
    trace.push_back("login " + account + " " + password + " " + clientType);
    return next(login);
  }
  base::Result<client::TokenPair> Refresh(const std::string& refreshToken) override {
    trace.push_back("refresh " + refreshToken);
    return next(refresh);
  }
  base::Result<client::Device> RegisterDevice(const std::string& token,
                                              const client::RegisterDeviceRequest& body) override {
    std::string lan;
    for (const auto& a : body.LanAddresses) lan += "[" + a + "]";
    trace.push_back("register " + token + " " + body.DeviceName + " " + lan);
    return next(registerDevice);
  }
  base::Result<client::Session> UpdateSessionStatus(const std::string& token, const std::string& sessionID,
                                                    const std::string& status) override {
    trace.push_back("update " + token + " " + sessionID + " " + status);
    return next(updateSession);
  }

 private:
  template <class T>
  static base::Result<T> next(std::deque<base::Result<T>>& q) {
    if (q.empty()) return T{};
    base::Result<T> r = std::move(q.front());
    q.pop_front();
    return r;
  }
};

inline client::TokenPair Pair(std::string user, std::string access, std::string refresh, int64_t expires = 0) {
  client::TokenPair p;
  p.UserID = std::move(user);
  p.AccessToken = std::move(access);
  p.RefreshToken = std::move(refresh);
  p.ExpiresIn = expires;
  return p;
}

inline client::Session SessionWith(std::string id, std::string status) {
  client::Session s;
  s.SessionID = std::move(id);
  s.Status = std::move(status);
  return s;
}

// An APIError inside an operation's wrap, as the client returns it.
inline base::Error Rejected(const std::string& wrap, int64_t code, const std::string& message) {
  return base::Wrap(wrap, client::apiErrorFromEnvelope(code, message));
}

}  // namespace testfake
