// Detached worker threads with a name that debuggers and process listings show
// (tests count an object's threads by it).
#pragma once

#include <functional>

namespace base {

// Starts `fn` on a detached thread named `name` (at most 15 characters are
// kept on Linux). False when no thread could be started.
bool startNamedThread(const char* name, std::function<void()> fn);

// Names the calling thread; does nothing where the platform has no names.
void nameThisThread(const char* name);

}  // namespace base
