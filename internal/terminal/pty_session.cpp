#include "internal/terminal/pty_session.hpp"

namespace terminal {

std::optional<std::string> TrySnapshot(PTYSession& session) {
  if (auto* s = dynamic_cast<SessionSnapshotter*>(&session)) return s->Snapshot();
  return std::nullopt;
}

bool TryReleaseOutput(PTYSession& session, const OutputStream& stream) {
  auto* r = dynamic_cast<OutputReleaser*>(&session);
  if (r == nullptr) return false;
  r->ReleaseOutput(stream);
  return true;
}

std::optional<bool> TryIsClosed(PTYSession& session) {
  if (auto* c = dynamic_cast<ClosedReporter*>(&session)) return c->IsClosed();
  return std::nullopt;
}

}  // namespace terminal
