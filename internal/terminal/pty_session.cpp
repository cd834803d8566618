#include "internal/terminal/pty_session.hpp"

namespace terminal {

std::optional<std::string> TrySnapshot(PTYSession& session) {
  if (SessionSnapshotter* s = session.AsSnapshotter()) return s->Snapshot();
  return std::nullopt;
}

bool TryReleaseOutput(PTYSession& session, const OutputStream& stream) {
  OutputReleaser* r = session.AsOutputReleaser();
  if (r == nullptr) return false;
  r->ReleaseOutput(stream);
  return true;
}

std::optional<bool> TryIsClosed(PTYSession& session) {
  if (ClosedReporter* c = session.AsClosedReporter()) return c->IsClosed();
  return std::nullopt;
}

base::Result<std::shared_ptr<PTYSession>> StartPTYSession(const pty::Config& cfg) { return pty::Start(cfg); }

}  // namespace terminal
