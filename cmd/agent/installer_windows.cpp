#ifdef _WIN32

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/agent/installer.hpp"
#include "cmd/agent/private_files.hpp"
#include "cmd/agent/settings_file.hpp"
#include "cmd/agent/wide_text_windows.hpp"
#include "internal/base/strings.hpp"

namespace agent {
namespace {

// The arguments as UTF-8, from the wide command line: the narrow one would
// lose whatever the ANSI code page cannot spell.
std::vector<std::string> arguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(utf8FromWide(argv[i]));
  LocalFree(argv);
  return out;
}

std::string folderPath(std::string dir) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

int installSettings(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: agent.exe --install-settings <folder> NAME=VALUE...\n");
    return 2;
  }
  const std::string dir = folderPath(args[2]);
  std::vector<SettingsEntry> updates;
  std::string names;
  for (size_t i = 3; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "argument %zu is not NAME=VALUE\n", i);
      return 2;
    }
    SettingsEntry e{args[i].substr(0, eq), std::string(base::TrimSpace(args[i].substr(eq + 1)))};
    if (e.Value.empty()) continue;  // a property the installer was not given
    names += (names.empty() ? "" : ", ") + e.Key;
    updates.push_back(std::move(e));
  }
  if (base::Error err = makePrivateDirectory(dir, true)) {
    std::fprintf(stderr, "settings folder: %s\n", err.Message().c_str());
    return 1;
  }
  const std::string file = dir + "\\" + kSettingsFileName;
  std::string text;
  if (base::Result<std::string> old = readWholeFile(file); old.ok()) text = *old;
  if (base::Error err = replacePrivateFile(file, updateSettingsText(text, updates))) {
    std::fprintf(stderr, "settings file: %s\n", err.Message().c_str());
    return 1;
  }
  // Names only: the values may hold the password.
  std::printf("settings written path=%s names=%s\n", file.c_str(), names.c_str());
  return 0;
}

int removeSettings(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: agent.exe --remove-settings <folder> [REMOVE_SETTINGS=1]\n");
    return 2;
  }
  const std::string dir = folderPath(args[2]);
  bool all = false;
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string v = base::ToLower(base::TrimSpace(args[i]));
    all = all || v == "remove_settings=1" || v == "remove_settings=yes" || v == "remove_settings=true";
  }
  const std::string log = dir + "\\" + kLogFileName;
  for (const std::string& f : {log, log + ".1", dir + "\\" + kSettingsFileName + ".new"}) {
    (void)removeFileIfPresent(f);
  }
  if (all) (void)removeFileIfPresent(dir + "\\" + kSettingsFileName);
  removeDirectoryIfEmpty(dir);
  return 0;
}

}  // namespace

std::optional<int> runInstallerCommand() {
  const std::vector<std::string> args = arguments();
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "--install-settings") return installSettings(args);
  if (args[1] == "--remove-settings") return removeSettings(args);
  return std::nullopt;
}

}  // namespace agent

#endif
