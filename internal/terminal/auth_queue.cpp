#include "internal/terminal/auth_queue.hpp"

#include <algorithm>

#include "internal/terminal/server.hpp"

namespace terminal {

namespace asio = boost::asio;

AuthQueue::AuthQueue(asio::io_context& ioc, base::WorkerPool& pool)
    : pool_(pool),
      refill_(asio::make_strand(ioc)),
      tokens_(static_cast<double>(kAuthCheckThreads)),
      refilledAt_(std::chrono::steady_clock::now()) {}

bool AuthQueue::Submit(const std::string& prefix, std::function<base::Error()> check, done_handler done) {
  std::vector<std::pair<std::string, Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[prefix];
    if (waiting_ >= kMaxRequestHeads || line.waiting.size() >= static_cast<size_t>(kMaxFailedAuthsPerPeer)) {
      if (line.waiting.empty() && line.running == 0) lines_.erase(prefix);
      return false;
    }
    if (line.waiting.empty()) turn_.push_back(prefix);
    line.waiting.push_back(Job{std::move(check), std::move(done)});
    ++waiting_;
    jobs = startLocked();
  }
  start(std::move(jobs));
  return true;
}

std::vector<std::pair<std::string, AuthQueue::Job>> AuthQueue::startLocked() {
  std::vector<std::pair<std::string, Job>> out;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> since = now - refilledAt_;
  tokens_ = std::min(static_cast<double>(kAuthCheckThreads), tokens_ + since.count() * kAuthChecksPerSecond);
  refilledAt_ = now;
  // One pass over the prefixes in turn per check started; a prefix at its
  // share of running checks keeps its turn for later.
  size_t skipped = 0;
  while (!turn_.empty() && running_ < kAuthCheckThreads && skipped < turn_.size()) {
    if (tokens_ < 1.0) {
      if (!refillArmed_) {
        refillArmed_ = true;
        refill_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>((1.0 - tokens_) / kAuthChecksPerSecond)));
        refill_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
          auto self = weak.lock();
          if (ec || !self) return;
          {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->refillArmed_ = false;
          }
          self->pump();
        });
      }
      break;
    }
    std::string prefix = std::move(turn_.front());
    turn_.pop_front();
    Line& line = lines_[prefix];
    if (line.running >= kAuthChecksPerPeer) {
      turn_.push_back(std::move(prefix));
      ++skipped;
      continue;
    }
    skipped = 0;
    Job job = std::move(line.waiting.front());
    line.waiting.pop_front();
    --waiting_;
    ++line.running;
    ++running_;
    tokens_ -= 1.0;
    if (!line.waiting.empty()) turn_.push_back(prefix);
    out.emplace_back(std::move(prefix), std::move(job));
  }
  return out;
}

void AuthQueue::start(std::vector<std::pair<std::string, Job>> jobs) {
  for (auto& entry : jobs) {
    // A named copy, not a structured binding: clang does not capture those.
    const std::string prefix = entry.first;
    auto shared = std::make_shared<Job>(std::move(entry.second));
    auto run = [self = shared_from_this(), prefix, shared] {
      base::Error err = shared->check();
      shared->done(std::move(err));
      self->finished(prefix);
    };
    // The pool holds as many jobs as checks may run, so this is not expected
    // to fail; should it, the answer is an error, not a blocked loop thread.
    if (!pool_.Post(run)) {
      shared->done(base::NewError("token check: no thread to run it"));
      finished(prefix);
    }
  }
}

void AuthQueue::finished(const std::string& prefix) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    auto it = lines_.find(prefix);
    if (it != lines_.end() && --it->second.running == 0 && it->second.waiting.empty()) lines_.erase(it);
  }
  pump();
}

void AuthQueue::pump() {
  std::vector<std::pair<std::string, Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs = startLocked();
  }
  start(std::move(jobs));
}

}  // namespace terminal
