#include "internal/base/worker_pool.hpp"

#include <system_error>

#include "internal/base/thread.hpp"

namespace base {

WorkerPool::WorkerPool(const char* name, size_t maxThreads, size_t capacity, Duration idle)
    : name_(name), maxThreads_(maxThreads), capacity_(capacity), idle_(idle) {}

WorkerPool::~WorkerPool() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (Worker& w : workers) w.thread.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool WorkerPool::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_ || jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  if (waiting_ > jobs_.size() - 1) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  if (running_ >= maxThreads_) return true;  // a busy thread takes it next
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, self = &w] { run(self); });
    running_++;
  } catch (const std::system_error&) {
    workers_.pop_back();
    if (running_ > 0) return true;  // fewer threads serve as well, only slower
    jobs_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::run(Worker* self) {
  nameThisThread(name_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      waiting_++;
      bool work = true;
      if (idle_ > Duration::zero()) {
        work = wake_.wait_for(lock, idle_, [this] { return !jobs_.empty() || stopping_; });
      } else {
        wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      }
      waiting_--;
      if (!work) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  running_--;
  if (stopping_) return;  // the destructor has taken the list and joins this thread
  // Ended for want of work: nobody waits to join it, so it lets itself go.
  // Only the unlock that follows still touches the pool, and a destructor
  // has to take the lock first.
  for (auto it = workers_.begin(); it != workers_.end(); ++it) {
    if (&*it != self) continue;
    it->thread.detach();
    workers_.erase(it);
    return;
  }
}

}  // namespace base
