#include "internal/pty/session.hpp"

namespace pty {

const base::Error ErrClosed = base::NewError("pty session closed");

int defaultDimension(int value, int fallback) { return value > 0 ? value : fallback; }

}  // namespace pty
