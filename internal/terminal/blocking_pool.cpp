#include "internal/terminal/blocking_pool.hpp"

#include <system_error>

#include "internal/base/thread.hpp"

namespace terminal {

BlockingPool::BlockingPool(const char* name, size_t threads, size_t capacity) : jobs_(capacity) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, name] {
        base::nameThisThread(name);
        while (std::optional<std::function<void()>> job = jobs_.Receive()) {
          (*job)();
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer threads serve as well, only slower
    }
  }
}

BlockingPool::~BlockingPool() {
  jobs_.Close();
  for (std::thread& t : threads_) t.join();
}

bool BlockingPool::Post(std::function<void()> job) {
  if (threads_.empty()) return false;
  return jobs_.TrySend(std::move(job)) == base::SendStatus::kSent;
}

}  // namespace terminal
