#include <pthread.h>

#include "internal/base/thread.hpp"

namespace base {

void nameThisThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace base
