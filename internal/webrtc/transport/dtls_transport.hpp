// DTLS 1.2 (RFC 6347) over a packet transport, as WebRTC uses it (RFC 8827):
// self-signed certificates on both ends, each pinned by the fingerprint the
// other side put in its session description.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/transport/certificate.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"

namespace webrtc::transport {

// Which end of the handshake we are. The answerer of an "a=setup:actpass" offer
// picks active, which makes it the DTLS client (RFC 8842 section 5.3).
enum class DtlsRole { kClient, kServer };

struct DtlsConfig {
  DtlsRole role = DtlsRole::kClient;
  // The remote certificate must hash to this under this function (RFC 8122 section 5).
  std::string remoteFingerprintAlgorithm = "sha-256";
  std::string remoteFingerprint;
  // Null: the process's shared certificate.
  std::shared_ptr<const Certificate> certificate;
  // Largest datagram handed to the lower transport during the handshake. Kept
  // well below a 1500-byte path after IP, UDP and TURN headers.
  size_t mtu = kDefaultMtu;

  static constexpr size_t kDefaultMtu = 1200;
};

// Bytes an application record gains on the wire with the suites offered here
// (13-byte header, 8-byte explicit nonce, 16-byte tag for AES-GCM): the layer
// above keeps its packets at mtu minus this so records fit one datagram.
constexpr size_t kDtlsRecordOverhead = 37;

// Takes over the lower transport's receive handler. Handshake, timers and
// records are handled under one lock; handlers are called outside it.
class DtlsTransport : public PacketTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  static base::Result<std::shared_ptr<DtlsTransport>> Create(std::shared_ptr<PacketTransport> lower,
                                                             DtlsConfig config);
  ~DtlsTransport() override;

  // Begins the handshake; call once the lower transport is connected. A client
  // sends its ClientHello; a server answers the first one that arrives.
  base::Error Start();

  // Sends close_notify and stops; once it returns no handler is running or will
  // run (called from one of this transport's handlers, it does not wait for
  // that one). Safe from any thread, any number of times.
  void Close();

  DtlsRole Role() const { return config_.role; }
  // The reason the handshake or the connection failed, once failed.
  std::string FailureReason() const;

  // PacketTransport: one application record per packet.
  base::Error Send(std::string_view packet) override;
  void SetReceiveHandler(packet_handler handler) override;
  void SetStateHandler(state_handler handler) override;
  TransportState State() const override { return state_.load(); }

  struct Native;  // OpenSSL handles, in the .cpp

 private:
  DtlsTransport(std::shared_ptr<PacketTransport> lower, DtlsConfig config);
  base::Error setUp();
  void onLowerPacket(std::string_view packet);
  void onTimer();

  // The helpers below run with mu_ held.
  void flushLocked();
  void armTimerLocked();
  void failLocked(std::string reason);
  void driveLocked(std::vector<std::string>& received);
  bool verifyPeerLocked();

  void report(TransportState s);
  void deliver(const std::vector<std::string>& received);

  const std::shared_ptr<PacketTransport> lower_;
  const DtlsConfig config_;
  std::atomic<TransportState> state_{TransportState::kNew};

  // Lock order: mu_, then the lower transport's Send (which must not call back
  // into this transport). Never held while a handler runs.
  mutable std::mutex mu_;  // guards native_, the flags, the timer and the outbox
  std::unique_ptr<Native> native_;
  std::vector<std::string> outbox_;  // datagrams written by OpenSSL, sent by flushLocked
  bool started_ = false;
  bool connected_ = false;
  bool closed_ = false;
  std::string failure_;
  base::Timer timer_;
  TransportState pendingReport_ = TransportState::kNew;  // a state change to hand out after unlocking

  // Held shared while a handler runs; Close takes it exclusively to wait for
  // handlers under way. Taken before handlerMu_.
  std::shared_mutex dispatchMu_;
  bool dispatchingHere() const;

  mutable std::mutex handlerMu_;  // guards the handlers
  std::shared_ptr<const packet_handler> receiveHandler_;
  std::shared_ptr<const state_handler> stateHandler_;
};

}  // namespace webrtc::transport
