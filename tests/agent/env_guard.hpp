// Sets and clears environment variables for one test and restores them after.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testenv {

// Every variable the bootstrap entry reads.
inline const std::vector<std::string> kBootstrapVariables = {
    "SERVER_URL",          "AGENT_ACCOUNT",          "AGENT_PASSWORD",
    "AGENT_DEVICE_NAME",   "AGENT_DEVICE_FINGERPRINT", "AGENT_VERSION",
    "AGENT_LAN_ADDRESS",   "AGENT_CERT_FINGERPRINT", "AGENT_APP_DEVICE_ID",
    "AGENT_ADVANCE_SESSION_STATUS", "AGENT_QUERY_SESSION_TIMELINE", "AGENT_BOOTSTRAP_RETRY_INITIAL",
    "AGENT_BOOTSTRAP_RETRY_MAX",
};

class EnvGuard {
 public:
  // Starts with every bootstrap variable unset.
  EnvGuard() {
    for (const auto& name : kBootstrapVariables) Unset(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testenv
