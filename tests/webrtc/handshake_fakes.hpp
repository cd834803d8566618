// A scripted signaling room and agent peer that write every call into one
// shared journal, so tests can check the order of the handshake's steps.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/signaling/client.hpp"
#include "internal/webrtc/agent_peer.hpp"

namespace webrtc_test {

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

inline signaling::Message Msg(std::string type, std::string payload) {
  signaling::Message m;
  m.From = "app";
  m.Type = std::move(type);
  m.Payload = std::move(payload);
  return m;
}

// The fakes share their journal, so one that outlives its test (held by a
// task that has not finished yet) still writes into a live journal.
using JournalPtr = std::shared_ptr<Journal>;

// Receive hands out the scripted results in order; an empty script answers
// ErrNoMessage (journal "recv:empty"), or the context's error once it ended.
class FakeRoom final : public signaling::Room {
 public:
  explicit FakeRoom(JournalPtr journal) : journal_(std::move(journal)) {}

  void Push(signaling::Message m) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.emplace_back(std::move(m));
  }
  void PushError(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.emplace_back(std::move(err));
  }
  // The next Send fails with this error.
  void FailNextSend(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    sendError_ = std::move(err);
  }
  std::vector<signaling::Message> Sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  int EmptyReceives() const {
    std::lock_guard<std::mutex> lock(mu_);
    return emptyReceives_;
  }
  // Raised at the first empty receive after `count` earlier ones.
  base::Signal EmptyReceiveSignal(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    base::Signal s;
    if (emptyReceives_ > count) s.Raise();
    else waiters_.emplace_back(count, s);
    return s;
  }

  base::Error Send(const base::Context&, const signaling::Message& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    journal_->Add("send:" + msg.Type + ":" + msg.Payload);
    if (sendError_) return std::exchange(sendError_, base::Error());
    sent_.push_back(msg);
    return base::Error();
  }

  base::Result<signaling::Message> Receive(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!script_.empty()) {
      base::Result<signaling::Message> r = std::move(script_.front());
      script_.pop_front();
      journal_->Add(r.ok() ? "recv:" + r->Type : "recv:error");
      return r;
    }
    if (ctx.IsDone()) {
      journal_->Add("recv:ctx");
      return ctx.Err();
    }
    journal_->Add("recv:empty");
    emptyReceives_++;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (emptyReceives_ > it->first) {
        it->second.Raise();
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    return signaling::ErrNoMessage;
  }

  base::Error Close() override {
    journal_->Add("room:close");
    return base::Error();
  }

 private:
  JournalPtr journal_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<base::Result<signaling::Message>> script_;
  std::vector<signaling::Message> sent_;
  base::Error sendError_;
  int emptyReceives_ = 0;
  std::vector<std::pair<int, base::Signal>> waiters_;
};

// Answers in AcceptOffer's steps, so that the coroutine handshake can wait
// for its gathering on the loop; gathering is complete unless a test holds it.
class FakePeer : public webrtc::AgentPeer, public webrtc::GatheringAnswerer {
 public:
  explicit FakePeer(JournalPtr journal) : journal_(std::move(journal)) {}

  void QueueLocal(std::string candidate) {
    std::lock_guard<std::mutex> lock(mu_);
    local_.push_back(std::move(candidate));
  }
  void FailAccept(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    acceptError_ = std::move(err);
  }
  void FailAdd(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    addError_ = std::move(err);
  }
  void FailNextLocal(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    localError_ = std::move(err);
  }
  std::vector<std::string> Added() const {
    std::lock_guard<std::mutex> lock(mu_);
    return added_;
  }
  int Offers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offers_;
  }

  // Gathering stays incomplete until the returned signal is raised.
  base::Signal HoldGathering() {
    std::lock_guard<std::mutex> lock(mu_);
    gathered_ = base::Signal();
    return gathered_;
  }

  base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offer) override {
    if (base::Error err = ApplyOffer(offer)) return err;
    base::WaitAny({GatheringComplete(), ctx.Done()});
    return AnswerPayload();
  }
  base::Error ApplyOffer(const std::string& offer) override {
    std::lock_guard<std::mutex> lock(mu_);
    journal_->Add("accept:" + offer);
    if (acceptError_) return acceptError_;
    offers_++;
    return base::Error();
  }
  base::Signal GatheringComplete() override {
    std::lock_guard<std::mutex> lock(mu_);
    return gathered_;
  }
  base::Result<std::string> AnswerPayload() override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::string("answer-") + std::to_string(offers_);
  }
  base::Error AddRemoteCandidate(const base::Context&, const std::string& candidate) override {
    std::lock_guard<std::mutex> lock(mu_);
    journal_->Add("add:" + candidate);
    if (addError_) return addError_;
    added_.push_back(candidate);
    return base::Error();
  }
  base::Result<std::string> NextLocalCandidate(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (localError_) return std::exchange(localError_, base::Error());
    if (ctx.IsDone()) return ctx.Err();
    if (local_.empty()) return webrtc::ErrNoCandidate;
    std::string c = std::move(local_.front());
    local_.pop_front();
    return c;
  }

 private:
  JournalPtr journal_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<std::string> local_;
  std::vector<std::string> added_;
  base::Error acceptError_, addError_, localError_;
  int offers_ = 0;
  base::Signal gathered_ = raisedSignal();

  static base::Signal raisedSignal() {
    base::Signal s;
    s.Raise();
    return s;
  }
};

}  // namespace webrtc_test
