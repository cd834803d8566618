// The POSIX backend: the shell on a pseudo-terminal pair, as the session leader
// with the terminal as its controlling terminal.
#pragma once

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
#endif

}  // namespace pty
