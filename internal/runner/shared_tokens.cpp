#include "internal/runner/shared_tokens.hpp"

#include <utility>

#include "internal/runner/refresh.hpp"

namespace runner {

SharedAccessTokens::SharedAccessTokens(std::shared_ptr<agentClient> client, client::TokenPair tokens)
    : client_(std::move(client)), tokens_(std::move(tokens)) {}

std::string SharedAccessTokens::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.AccessToken;
}

bool SharedAccessTokens::Rejected(const base::Error& err) { return isInvalidAccessTokenError(err); }

base::Result<std::string> SharedAccessTokens::Renew(const std::string& rejected) {
  std::lock_guard<std::mutex> renewing(renewMu_);
  client::TokenPair pair;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tokens_.AccessToken != rejected) return tokens_.AccessToken;
    pair = tokens_;
  }
  base::Result<client::TokenPair> fresh = refreshTokens(*client_, pair);
  if (!fresh.ok()) return fresh.error();
  std::lock_guard<std::mutex> lock(mu_);
  // A re-bootstrap that landed meanwhile wins: its pair is the newest.
  if (tokens_.AccessToken == rejected) tokens_ = pair;
  return tokens_.AccessToken;
}

void SharedAccessTokens::Replace(const client::TokenPair& tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_ = tokens;
}

}  // namespace runner
