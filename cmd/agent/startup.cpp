#include <filesystem>
#include <system_error>

#include "cmd/agent/log_file.hpp"
#include "cmd/agent/private_files.hpp"
#include "cmd/agent/service.hpp"
#include "cmd/agent/settings_file.hpp"
#include "internal/base/env.hpp"
#include "internal/base/log.hpp"

namespace agent {
namespace {

bool fileExists(const std::string& path) {
  std::error_code ec;
  const std::u8string u8(path.begin(), path.end());
  return std::filesystem::exists(std::filesystem::path(u8), ec);
}

}  // namespace

void prepareSettingsAndLog(bool service) {
  const std::string named = base::envOrDefault("AGENT_ENV_FILE", "");
  const std::string dir = service ? serviceDataDirectory() : std::string();
  const std::string envFile = !named.empty() ? named : service ? dir + "\\" + kSettingsFileName : std::string();

  // The settings come first, as they may name the log; what they say is
  // logged once the log is where it belongs.
  base::Error settingsErr;
  bool missing = false;
  if (!envFile.empty()) {
    // Only the service's own default may be absent: a file named on purpose must be there.
    missing = named.empty() && !fileExists(envFile);
    if (!missing) settingsErr = applySettingsFile(envFile);
  }

  std::string logFile = base::envOrDefault("AGENT_LOG_FILE", "");
  if (logFile.empty() && service) {
    (void)makePrivateDirectory(dir, false);
    logFile = dir + "\\" + kLogFileName;
  }
  if (!logFile.empty()) {
    if (base::Error err = logToFile(logFile)) base::Fatalf("log file: %s", err.Message().c_str());
  }

  if (settingsErr) base::Fatalf("settings file refused: %s", settingsErr.Message().c_str());
  if (missing) {
    base::Logf("settings file not found path=%s: the environment alone applies", envFile.c_str());
  } else if (!envFile.empty()) {
    base::Logf("settings file read path=%s", envFile.c_str());
  }
}

}  // namespace agent
