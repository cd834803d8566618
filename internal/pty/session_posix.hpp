// The POSIX backend: the shell on a pseudo-terminal pair, as the session leader
// with the terminal as its controlling terminal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/result.hpp"
#include "internal/pty/session.hpp"

namespace pty {

// The shell program: cfg.Shell when not blank (verbatim), else TERMINAL_SHELL
// (trimmed), else SHELL (trimmed), else /bin/sh. No default arguments: the
// user's own shell reads its own start-up files.
std::string posixShell(const Config& cfg);

#ifndef _WIN32
base::Result<std::shared_ptr<Session>> startPosixSession(const Config& cfg);

// Whether shells started from now on are watched through a process descriptor
// (when the kernel offers them; the default) or through SIGCHLD, the fallback
// of older kernels. Tests turn it off to cover the fallback.
void setProcessDescriptorsEnabled(bool on);

// Sessions that still hold descriptors: their output or their shell has not
// ended yet. Tests wait for it to fall to what it was.
size_t sessionsHoldingDescriptors();
#endif

}  // namespace pty
