#include "internal/terminal/session_registry.hpp"

#include "internal/terminal/registered_session.hpp"

namespace terminal {

std::shared_ptr<SessionRegistry> NewSessionRegistry() { return std::make_shared<SessionRegistry>(); }

base::Result<std::shared_ptr<PTYSession>> SessionRegistry::Attach(const SessionInfo& info,
                                                                  const NewSessionFunc& newSession) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = info.registryKey();
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    if (!it->second->IsClosed()) return std::shared_ptr<PTYSession>(it->second);
    sessions_.erase(it);
  }
  if (!newSession) return base::NewError("no session factory");
  base::Result<std::shared_ptr<PTYSession>> raw = newSession(info);
  if (!raw.ok()) return raw.error();
  base::Result<std::shared_ptr<registeredSession>> shared = newRegisteredSession(std::move(*raw));
  if (!shared.ok()) return shared.error();
  sessions_[key] = *shared;
  return std::shared_ptr<PTYSession>(*shared);
}

base::Error SessionRegistry::Terminate(const SessionInfo& info) {
  std::shared_ptr<registeredSession> victim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(info.registryKey());
    if (it == sessions_.end()) return base::Error();
    victim = std::move(it->second);
    sessions_.erase(it);
  }
  return victim->Close();
}

}  // namespace terminal
