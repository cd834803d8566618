// An in-memory datagram link for transport tests: two PacketTransports whose
// sends arrive at the other end on a delivery thread of their own, with an
// optional hook that drops or rewrites datagrams on the way.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/channel.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"

namespace webrtc::transport::testing {

class MemoryEnd : public PacketTransport {
 public:
  // Returns false to drop the datagram; may rewrite it.
  using filter_fn = std::function<bool(std::string& datagram)>;

  ~MemoryEnd() override { Stop(); }

  base::Error Send(std::string_view packet) override {
    if (state_.load() != TransportState::kConnected) return base::NewError("link down");
    std::string d(packet);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (filter_ && !filter_(d)) return base::Error();
    }
    sent_.fetch_add(1);
    if (auto peer = peer_.lock()) peer->inbox_.TrySend(std::move(d));  // a full inbox drops, like a network
    return base::Error();
  }
  void SetReceiveHandler(packet_handler h) override {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  void SetStateHandler(state_handler) override {}
  TransportState State() const override { return state_.load(); }

  void SetFilter(filter_fn f) {
    std::lock_guard<std::mutex> lock(mu_);
    filter_ = std::move(f);
  }
  int Sent() const { return sent_.load(); }

  // Takes the link down; no more deliveries after it returns.
  void Stop() {
    state_.store(TransportState::kClosed);
    inbox_.Close();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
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
  void start() {
    state_.store(TransportState::kConnected);
    thread_ = std::thread([this] {
      while (auto d = inbox_.Receive()) {
        packet_handler h;
        {
          std::lock_guard<std::mutex> lock(mu_);
          h = handler_;
        }
        if (h) h(*d);
      }
    });
  }

  std::weak_ptr<MemoryEnd> peer_;
  base::Channel<std::string> inbox_{4096};
  std::thread thread_;
  std::atomic<TransportState> state_{TransportState::kNew};
  std::atomic<int> sent_{0};
  std::mutex mu_;  // guards handler_ and filter_
  packet_handler handler_;
  filter_fn filter_;
};

}  // namespace webrtc::transport::testing
