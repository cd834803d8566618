// Renewal of a rejected access token inside a bootstrap run: the session calls
// go through wrappers that refresh the run's token pair once and repeat the call.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/client/model.hpp"
#include "internal/runner/agent_client.hpp"

namespace runner {

// The envelope code by which the control server rejects an access token.
inline constexpr int64_t kInvalidAccessTokenCode = 4002;

// True when `err` says the access token is no longer accepted: an APIError with
// code 4002 anywhere in its chain, or the words "invalid access token" in any
// letter case anywhere in its text (e.g. a plain-text answer quoted by a decode error).
bool isInvalidAccessTokenError(const base::Error& err);

// Renews `tokens` with its refresh token. On success the pair is updated in
// place (the user id only when the answer carries one) and returned; on
// failure `tokens` is left as it was.
base::Result<client::TokenPair> refreshTokens(agentClient& c, client::TokenPair& tokens);

// Each calls its operation with the pair's access token; on a rejected token it
// logs its recovery line, refreshes the pair ("refresh token: %w" when that
// fails) and calls once more, returning whatever that second call returns.
base::Result<client::Session> createSessionWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                            const std::string& deviceID,
                                                            const std::string& appDeviceID);
base::Result<client::Session> getSessionWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                         const std::string& sessionID);
base::Result<client::Session> updateSessionWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                            const std::string& sessionID, const std::string& status);
base::Result<client::SessionTimeline> getSessionTimelineWithRefreshRetry(agentClient& c, client::TokenPair& tokens,
                                                                         const std::string& sessionID);

}  // namespace runner
