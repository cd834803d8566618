// The Windows backend: the shell inside a pseudo console, fed and read through
// two anonymous pipes. Compiled only on Windows.
#pragma once

#include <memory>

#include "internal/base/result.hpp"
#include "internal/pty/session.hpp"

namespace pty {

#ifdef _WIN32
base::Result<std::shared_ptr<Session>> startWindowsSession(const Config& cfg);
#endif

}  // namespace pty
