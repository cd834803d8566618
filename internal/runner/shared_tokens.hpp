// The agent's current token pair, shared by the services that call the
// control server long after start-up: renewed when the server rejects the
// access token, and replaced when a re-bootstrap logs in again.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/client/model.hpp"
#include "internal/runner/agent_client.hpp"
#include "internal/terminalbridge/bridge.hpp"

namespace runner {

class SharedAccessTokens final : public terminalbridge::AccessTokenSource {
 public:
  SharedAccessTokens(std::shared_ptr<agentClient> client, client::TokenPair tokens);

  std::string Current() override;
  bool Rejected(const base::Error& err) override;
  // Renews the pair once for everybody who saw `rejected` refused: a caller
  // that comes after another's renewal (or a replacement) gets the newer token
  // without asking the server again, since a refresh token is good for one use.
  base::Result<std::string> Renew(const std::string& rejected) override;
  // Takes the pair of a fresh login.
  void Replace(const client::TokenPair& tokens);

 private:
  const std::shared_ptr<agentClient> client_;
  // Held across a renewal's request so that renewals never race for the
  // single-use refresh token. Lock order: renewMu_ before mu_.
  std::mutex renewMu_;
  std::mutex mu_;  // guards tokens_; never held during a request
  client::TokenPair tokens_;
};

}  // namespace runner
