#ifndef _WIN32

#include <stdlib.h>
#include <string.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <string>
#include <vector>

#include "cmd/agent/secrets.hpp"
#include "internal/base/env.hpp"

extern char** environ;

namespace agent {

void hideSecretsFromShells() {
  std::vector<std::pair<std::string, char*>> found;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq == nullptr) continue;
    std::string name(*e, static_cast<size_t>(eq - *e));
    if (base::isSecretEnvironmentVariable(name)) found.emplace_back(std::move(name), *e + (eq - *e) + 1);
  }
  for (auto& [name, value] : found) {
    ::unsetenv(name.c_str());
    // The text stays where the kernel shows a process's environment from
    // (the start-up block), whatever the environment array says now.
    memset(value, 0, strlen(value));
  }
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace agent

#endif
