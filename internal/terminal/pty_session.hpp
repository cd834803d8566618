// The shell session as the terminal services see it (the pty library's one
// interface under the names used here), helpers for its optional
// capabilities, and the factory of shells.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.hpp"
#include "internal/pty/session.hpp"
#include "internal/terminal/session_info.hpp"

namespace terminal {

// One piece of shell output, never empty. Immutable and shared: a chunk fanned
// out to many streams is the same object in all of them.
using OutputChunk = pty::OutputChunk;
// The receive side of a queue of output chunks. It closes after the last chunk.
using OutputStream = pty::OutputStream;

using PTYSession = pty::Session;
using SessionSnapshotter = pty::Snapshotter;
using OutputReleaser = pty::OutputReleaser;
using ClosedReporter = pty::ClosedReporter;

// The session's snapshot, or nullopt when it offers none.
std::optional<std::string> TrySnapshot(PTYSession& session);
// Releases `stream` when the session offers releasing; false when it does not.
bool TryReleaseOutput(PTYSession& session, const OutputStream& stream);
// Whether the session's output has ended, or nullopt when it cannot tell.
std::optional<bool> TryIsClosed(PTYSession& session);

// Starts a shell on this platform (pty::Start); the start error is returned unchanged.
base::Result<std::shared_ptr<PTYSession>> StartPTYSession(const pty::Config& cfg);

// Makes a new shell for an attachment.
using NewSessionFunc = std::function<base::Result<std::shared_ptr<PTYSession>>(const SessionInfo& info)>;

}  // namespace terminal
