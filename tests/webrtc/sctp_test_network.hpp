// Test fixtures for the SCTP and data channel tests: an in-process packet
// network whose links all share one delivery thread (as one network thread
// serves every peer in the agent), with optional loss and reordering; and
// probes that record what a data channel delivers.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"
#include "internal/webrtc/transport/sctp_transport.hpp"
#include "tests/support/deadline.hpp"

namespace sctptest {

using webrtc::transport::DataChannel;
using webrtc::transport::DataChannelHandlers;
using webrtc::transport::PacketTransport;
using webrtc::transport::SctpConfig;
using webrtc::transport::SctpTransport;
using webrtc::transport::TransportState;

struct LinkOptions {
  double lossRate = 0;     // share of packets dropped, each direction
  double reorderRate = 0;  // share of packets held back behind the next one
  uint32_t seed = 1;
};

class PacketNetwork {
  struct Link;
  struct Packet;

 public:
  class Endpoint;

  PacketNetwork() : thread_([this] { run(); }) {}
  ~PacketNetwork() {
    queue_.Close();
    thread_.join();
  }

  std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>> CreateLink(LinkOptions options = {}) {
    auto link = std::make_shared<Link>(options);
    auto a = std::make_shared<Endpoint>(this, link);
    auto b = std::make_shared<Endpoint>(this, link);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  // Packets handed to a receive handler so far, over all links.
  uint64_t Delivered() const { return delivered_.load(); }
  // The largest packet sent over any link.
  size_t LargestPacket() const { return largest_.load(); }

  class Endpoint : public PacketTransport {
   public:
    Endpoint(PacketNetwork* net, std::shared_ptr<PacketNetwork::Link> link) : net_(net), link_(std::move(link)) {}

    base::Error Send(std::string_view packet) override {
      size_t seen = net_->largest_.load();
      while (packet.size() > seen && !net_->largest_.compare_exchange_weak(seen, packet.size())) {
      }
      if (link_->down.load() || link_->drop()) return {};
      // A full network queue drops, like a full socket buffer.
      net_->queue_.TrySend(Packet{peer_, std::string(packet)});
      return {};
    }
    void SetReceiveHandler(packet_handler handler) override {
      std::lock_guard<std::mutex> lock(mu_);
      handler_ = handler ? std::make_shared<packet_handler>(std::move(handler)) : nullptr;
    }
    void SetStateHandler(state_handler) override {}
    TransportState State() const override { return TransportState::kConnected; }

    // Drops everything from now on, both ways (a peer that vanished).
    void CutLink() { link_->down = true; }

   private:
    friend class PacketNetwork;
    void deliver(const std::string& packet) {
      std::shared_ptr<packet_handler> handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        handler = handler_;
      }
      if (handler) (*handler)(packet);
    }

    PacketNetwork* net_;
    std::shared_ptr<PacketNetwork::Link> link_;
    std::weak_ptr<Endpoint> peer_;
    std::mutex mu_;
    std::shared_ptr<packet_handler> handler_;
  };

 private:
  struct Link {
    explicit Link(LinkOptions o) : options(o), rng(o.seed) {}
    bool drop() {
      if (options.lossRate <= 0) return false;
      std::lock_guard<std::mutex> lock(mu);
      return std::uniform_real_distribution<double>(0, 1)(rng) < options.lossRate;
    }
    bool holdBack() {
      if (options.reorderRate <= 0) return false;
      std::lock_guard<std::mutex> lock(mu);
      return std::uniform_real_distribution<double>(0, 1)(rng) < options.reorderRate;
    }
    const LinkOptions options;
    std::mutex mu;
    std::mt19937 rng;
    std::atomic<bool> down{false};
  };
  struct Packet {
    std::weak_ptr<Endpoint> to;
    std::string data;
  };

  void run() {
    std::vector<Packet> held;  // at most one per reordering link at a time, released after the next packet
    while (auto packet = queue_.Receive()) {
      auto to = packet->to.lock();
      if (!to) continue;
      if (to->link_->holdBack() && held.size() < 8) {
        held.push_back(std::move(*packet));
        continue;
      }
      delivered_++;
      to->deliver(packet->data);
      for (auto& h : held) {
        if (auto t = h.to.lock()) {
          delivered_++;
          t->deliver(h.data);
        }
      }
      held.clear();
    }
  }

  static constexpr size_t kQueueCapacity = 8192;
  base::Channel<Packet> queue_{kQueueCapacity};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<size_t> largest_{0};
  std::thread thread_;
};

struct Received {
  std::string data;
  bool isString = false;
};

// Receives from `ch` until the deadline; false when nothing came in time.
template <class T>
bool ReceiveBefore(base::Channel<T>& ch, T& out, support::Deadline deadline) {
  base::Timer timer = base::Timer::After(deadline.Remaining());
  auto status = ch.Receive(out, timer.Fired());
  timer.Stop();
  return status == base::RecvStatus::kOk;
}

// Records one channel's events. While `gate` is not raised the probe plays a
// consumer that stopped reading: it answers "full" to the message it is
// offered and resumes the association once the gate opens.
struct Probe {
  base::Channel<Received> messages{1 << 16};
  base::Signal opened;
  base::Signal closed;
  base::Signal errored;
  base::Signal gate;
  base::Signal holding;  // raised when the probe first answers "full"
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> closeCount{0};
  std::weak_ptr<DataChannel> channel;  // set by Attach

  Probe() { gate.Raise(); }

  static DataChannelHandlers HandlersFor(const std::shared_ptr<Probe>& p) {
    DataChannelHandlers h;
    h.on_open = [p] { p->opened.Raise(); };
    h.on_message_offer = [p](std::string& data, bool isString, DataChannelHandlers::resume_fn resume) {
      using webrtc::transport::MessageTaken;
      if (!p->gate.IsRaised()) {
        p->holding.Raise();
        // The association offers nothing more until resumed: one subscription per held message.
        p->gate.Subscribe(std::move(resume));
        return MessageTaken::kFull;
      }
      Received r{std::move(data), isString};
      if (p->messages.TrySendKeep(r) == base::SendStatus::kSent) return MessageTaken::kTaken;
      data = std::move(r.data);
      p->messages.WhenWritable(std::move(resume));
      return MessageTaken::kFull;
    };
    h.on_close = [p] {
      p->closeCount++;
      p->closed.Raise();
    };
    h.on_error = [p](base::Error err) {
      {
        std::lock_guard<std::mutex> lock(p->mu);
        p->errors.push_back(err.Message());
      }
      p->errored.Raise();
    };
    return h;
  }

  void Attach(const std::shared_ptr<DataChannel>& ch) { channel = ch; }

  std::optional<Received> Next(support::Deadline deadline) {
    Received r;
    if (ReceiveBefore(messages, r, deadline)) return r;
    return std::nullopt;
  }
};

// One end of an association under test, with the channels the remote opened.
struct Peer {
  // Declared so that the transport (whose handlers use the members above it)
  // is destroyed first and the link last.
  std::shared_ptr<PacketNetwork::Endpoint> link;
  base::Channel<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Probe>>> incoming{64};
  std::mutex mu;
  std::vector<TransportState> states;
  std::unique_ptr<SctpTransport> sctp;

  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Probe>> NextIncoming(support::Deadline deadline) {
    std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Probe>> out;
    if (ReceiveBefore(incoming, out, deadline)) return out;
    return {};
  }

  // Opens a channel from this side with a fresh probe attached.
  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Probe>> Open(const std::string& label,
                                                                       webrtc::transport::DataChannelInit init = {}) {
    auto probe = std::make_shared<Probe>();
    auto ch = sctp->CreateDataChannel(label, init, Probe::HandlersFor(probe));
    if (!ch.ok()) return {};
    probe->Attach(*ch);
    return {*ch, probe};
  }
};

// A pair of peers over one link of `net`; `a` is the DTLS client (even ids).
struct Pair {
  std::unique_ptr<Peer> a;
  std::unique_ptr<Peer> b;
};

// A channel opened by `from`, taken by `to` and seen open by `from`, with the
// probes of both ends; the channels are null when a step did not happen in time.
struct OpenedChannel {
  std::shared_ptr<DataChannel> ch;
  std::shared_ptr<Probe> probe;
  std::shared_ptr<DataChannel> remote;
  std::shared_ptr<Probe> remoteProbe;
};

inline OpenedChannel OpenBetween(Peer& from, Peer& to, const std::string& label, support::Deadline deadline) {
  OpenedChannel o;
  std::tie(o.ch, o.probe) = from.Open(label);
  if (!o.ch) return {};
  std::tie(o.remote, o.remoteProbe) = to.NextIncoming(deadline);
  if (!o.remote || !o.probe->opened.WaitUntil(deadline.At())) return {};
  return o;
}

inline std::unique_ptr<Peer> MakePeer(std::shared_ptr<PacketNetwork::Endpoint> link, SctpConfig config,
                                      bool gateIncoming = false) {
  auto peer = std::make_unique<Peer>();
  peer->link = std::move(link);
  peer->sctp = std::make_unique<SctpTransport>(*peer->link, config);
  Peer* raw = peer.get();
  peer->sctp->SetDataChannelHandler([raw, gateIncoming](std::shared_ptr<DataChannel> ch) {
    auto probe = std::make_shared<Probe>();
    if (gateIncoming) probe->gate = base::Signal();
    probe->Attach(ch);
    ch->SetHandlers(Probe::HandlersFor(probe));
    raw->incoming.TrySend({ch, probe});
  });
  peer->sctp->SetStateHandler([raw](TransportState s) {
    std::lock_guard<std::mutex> lock(raw->mu);
    raw->states.push_back(s);
  });
  return peer;
}

inline Pair MakePair(PacketNetwork& net, SctpConfig base = {}, LinkOptions link = {}, bool gateIncomingOnB = false) {
  auto [la, lb] = net.CreateLink(link);
  SctpConfig ca = base;
  ca.dtlsClient = true;
  SctpConfig cb = base;
  cb.dtlsClient = false;
  Pair p;
  p.a = MakePeer(la, ca);
  p.b = MakePeer(lb, cb, gateIncomingOnB);
  return p;
}

inline bool StartAndConnect(Pair& p, support::Deadline deadline) {
  if (p.a->sctp->Start() || p.b->sctp->Start()) return false;
  return p.a->sctp->Connected().WaitUntil(deadline.At()) && p.b->sctp->Connected().WaitUntil(deadline.At());
}

// Entries of a /proc/self directory (threads in task/, descriptors in fd/).
inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

// A deterministic payload of `size` bytes, different for each `seed`.
inline std::string Payload(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace sctptest
