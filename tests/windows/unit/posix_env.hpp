// setenv and unsetenv for the shared tests' environment guards, which the
// Windows C runtime spells _putenv_s. Force-included into every test program
// of the Windows build. Setting a variable to the empty text removes it there,
// which the agent's readers treat the same as unset.
#pragma once

#ifdef _WIN32
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
