#include "internal/base/thread.hpp"

namespace base {

// Thread names are a debugging aid only; the Windows build does without them.
void nameThisThread(const char*) {}

}  // namespace base
