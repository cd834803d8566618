#ifdef _WIN32

#include <stdlib.h>

#include "cmd/agent/secrets.hpp"
#include "internal/base/env.hpp"

namespace agent {

// The C runtime's copy and the process's own environment block both lose the
// variables (an empty value removes one). Shells never inherit them anyway.
void hideSecretsFromShells() {
  for (const char* name : base::kSecretEnvironmentVariables) _putenv_s(name, "");
}

}  // namespace agent

#endif
