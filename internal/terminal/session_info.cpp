#include "internal/terminal/session_info.hpp"

namespace terminal {

std::string SessionInfo::registryKey() const {
  if (!RegistryKey.empty()) return RegistryKey;
  if (!TaskID.empty()) return TaskID;
  return SessionID;
}

}  // namespace terminal
