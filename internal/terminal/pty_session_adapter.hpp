// Shell sessions of the pty library offered as terminal PTYSessions.
#pragma once

#include <memory>

#include "internal/base/result.hpp"
#include "internal/pty/session.hpp"
#include "internal/terminal/pty_session.hpp"

namespace terminal {

// The session as a PTYSession (no optional operations: its output is a single
// stream with one reader). Closing the wrapper's last handle closes the shell.
std::shared_ptr<PTYSession> WrapPTYSession(std::shared_ptr<pty::Session> session);

// Starts a shell (pty::Start) and wraps it; the start error is returned unchanged.
base::Result<std::shared_ptr<PTYSession>> StartPTYSession(const pty::Config& cfg);

}  // namespace terminal
