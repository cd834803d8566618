#include "internal/base/thread.hpp"

#include <thread>
#include <utility>

namespace base {

bool startNamedThread(const char* name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] {
      nameThisThread(name);
      fn();
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace base
