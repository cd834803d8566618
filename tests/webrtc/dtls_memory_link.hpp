// An in-memory datagram link for transport tests: two PacketTransports whose
// sends arrive at the other end on a delivery thread of their own, with an
// optional hook that drops or rewrites datagrams on the way.
#pragma once

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/channel.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"

namespace webrtc::transport::testing {

// A link end dropped by its own delivery thread (the transport above it let
// go there) leaves that thread detached. OpenSSL keeps per-thread state (the
// thread's random generators) that is freed only when the thread ends, so the
// process must not reach its leak check while such a thread is still ending.
class DeliveryThreads {
 public:
  static DeliveryThreads& Get() {
    static DeliveryThreads threads;
    return threads;
  }
  // OpenSSL is set up first, so that its exit-time cleanup (which drops every
  // thread's state unfreed) runs after this object's destructor, not before.
  DeliveryThreads() { OPENSSL_init_ssl(0, nullptr); }
  void Started() { running_++; }
  // Last thing a delivery thread does; frees its OpenSSL state first.
  void Ending() {
    OPENSSL_thread_stop();
    running_--;
  }
  // At exit, before the leak check: give the detached threads time to end.
  ~DeliveryThreads() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::atomic<int> running_{0};
};

class MemoryEnd : public PacketTransport {
 public:
  // Returns false to drop the datagram; may rewrite it.
  using filter_fn = std::function<bool(std::string& datagram)>;

  ~MemoryEnd() override { Stop(); }

  base::Error Send(std::string_view packet) override {
    if (s_->state.load() != TransportState::kConnected) return base::NewError("link down");
    std::string d(packet);
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->filter && !s_->filter(d)) return base::Error();
    }
    s_->sent.fetch_add(1);
    if (auto peer = peer_.lock()) peer->s_->inbox.TrySend(std::move(d));  // a full inbox drops, like a network
    return base::Error();
  }
  void SetReceiveHandler(packet_handler h) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->handler = std::move(h);
  }
  void SetStateHandler(state_handler) override {}
  TransportState State() const override { return s_->state.load(); }

  void SetFilter(filter_fn f) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->filter = std::move(f);
  }
  int Sent() const { return s_->sent.load(); }

  // Takes the link down. Called on the delivery thread itself (the last
  // reference to an upper layer dropped there), the thread finishes on its own.
  void Stop() {
    s_->state.store(TransportState::kClosed);
    s_->inbox.Close();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // A connected pair.
  static std::pair<std::shared_ptr<MemoryEnd>, std::shared_ptr<MemoryEnd>> Pair() {
    auto a = std::make_shared<MemoryEnd>();
    auto b = std::make_shared<MemoryEnd>();
    a->peer_ = b;
    b->peer_ = a;
    a->start();
    b->start();
    return {a, b};
  }

 private:
  // What the delivery thread uses; shared so that it may outlive the end.
  struct Shared {
    base::Channel<std::string> inbox{4096};
    std::atomic<TransportState> state{TransportState::kNew};
    std::atomic<int> sent{0};
    std::mutex mu;  // guards handler and filter
    packet_handler handler;
    filter_fn filter;
  };

  void start() {
    s_->state.store(TransportState::kConnected);
    DeliveryThreads& threads = DeliveryThreads::Get();
    threads.Started();
    thread_ = std::thread([s = s_, &threads]() mutable {
      while (auto d = s->inbox.Receive()) {
        packet_handler h;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          h = s->handler;
        }
        if (h) h(*d);
      }
      s.reset();
      threads.Ending();
    });
  }

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::weak_ptr<MemoryEnd> peer_;
  std::thread thread_;
};

}  // namespace webrtc::transport::testing
