#include "internal/runner/refresh.hpp"

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/client/client.hpp"

namespace runner {

bool isInvalidAccessTokenError(const base::Error& err) {
  if (!err) return false;
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (const auto* api = e.As<client::APIError>(); api != nullptr && api->Code == kInvalidAccessTokenCode) {
      return true;
    }
  }
  return base::ToLower(err.Message()).find("invalid access token") != std::string::npos;
}

base::Result<client::TokenPair> refreshTokens(agentClient& c, client::TokenPair& tokens) {
  base::Result<client::TokenPair> fresh = c.Refresh(tokens.RefreshToken);
  if (!fresh.ok()) return fresh.error();
  tokens.AccessToken = fresh->AccessToken;
  tokens.RefreshToken = fresh->RefreshToken;
  tokens.ExpiresIn = fresh->ExpiresIn;
  if (!fresh->UserID.empty()) tokens.UserID = fresh->UserID;
  return tokens;
}

namespace {

// One call, and on a rejected token one refresh and one more call.
template <class Call>
auto withRefreshRetry(agentClient& c, client::TokenPair& tokens, const std::string& logLine, Call call)
    -> decltype(call(std::string())) {
  auto first = call(tokens.AccessToken);
  if (first.ok() || !isInvalidAccessTokenError(first.error())) return first;
  base::LogLine(logLine);
  base::Result<client::TokenPair> refreshed = refreshTokens(c, tokens);
  if (!refreshed.ok()) return base::Wrap("refresh token", refreshed.error());
  return call(tokens.AccessToken);
}

}  // namespace

base::Result<client::Session> createSessionWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                            const std::string& deviceID,
                                                            const std::string& appDeviceID) {
  return withRefreshRetry(c, tokens, "agent recovery action=refresh_token step=create_session",
                          [&](const std::string& token) { return c.CreateSession(token, deviceID, appDeviceID); });
}

base::Result<client::Session> getSessionWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                         const std::string& sessionID) {
  return withRefreshRetry(c, tokens, "agent recovery action=refresh_token step=get_session",
                          [&](const std::string& token) { return c.GetSession(token, sessionID); });
}

base::Result<client::Session> updateSessionWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                            const std::string& sessionID, const std::string& status) {
  return withRefreshRetry(c, tokens, "agent recovery action=refresh_token step=update_session_status status=" + status,
                          [&](const std::string& token) { return c.UpdateSessionStatus(token, sessionID, status); });
}

base::Result<client::SessionTimeline> getSessionTimelineWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                                         const std::string& sessionID) {
  return withRefreshRetry(c, tokens, "agent recovery action=refresh_token step=get_session_timeline",
                          [&](const std::string& token) { return c.GetSessionTimeline(token, sessionID); });
}

}  // namespace runner
