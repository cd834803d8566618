#include "internal/webrtc/transport/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "internal/base/log.hpp"

namespace webrtc::transport {
namespace {

// Offered suites: ECDSA certificates only (ours is P-256), forward secrecy and
// AEAD only. Browsers offer these; CBC suites are left out because OpenSSL 3.0
// wedges a CBC connection on a short forged record instead of discarding it.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
// Smallest protected record body: an 8-byte explicit nonce and a 16-byte tag
// for AES-GCM, the tag alone for ChaCha20-Poly1305.
constexpr size_t kMinGcmRecord = 24;
constexpr size_t kMinChachaRecord = 16;
constexpr size_t kRecordHeader = 13;

// True when a record of an encrypted epoch is too short to be authentic.
// OpenSSL 3.0 gives up on the whole connection on such a record, where DTLS
// says to discard it (RFC 6347 section 4.1.2.7), so it is dropped before.
bool hasShortProtectedRecord(std::string_view d, size_t minBody) {
  while (d.size() >= kRecordHeader) {
    unsigned epoch = (static_cast<unsigned char>(d[3]) << 8) | static_cast<unsigned char>(d[4]);
    size_t len = (static_cast<size_t>(static_cast<unsigned char>(d[11])) << 8) | static_cast<unsigned char>(d[12]);
    if (epoch != 0 && len > 0 && len < minBody) return true;
    if (len > d.size() - kRecordHeader) return false;  // OpenSSL discards the truncated rest itself
    d.remove_prefix(kRecordHeader + len);
  }
  return false;
}
constexpr const char* kGroups = "P-256:X25519:P-384";
// Largest plaintext record accepted from OpenSSL in one read.
constexpr size_t kReadBufferSize = 1 << 16;

struct SslCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};

// A write-only BIO that keeps each write as one datagram. A memory BIO would
// run a flight's records together into one byte stream and lose the datagram
// boundaries that DTLS relies on (RFC 6347 section 4.1.1).
int outboxWrite(BIO* b, const char* data, int len) {
  auto* box = static_cast<std::vector<std::string>*>(BIO_get_data(b));
  if (!box || len < 0) return -1;
  box->emplace_back(data, static_cast<size_t>(len));
  return len;
}

long outboxCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int outboxCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* outboxMethod() {
  // Made once and kept for the process, as OpenSSL's own methods are.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls datagram outbox");
    BIO_meth_set_write(m, outboxWrite);
    BIO_meth_set_ctrl(m, outboxCtrl);
    BIO_meth_set_create(m, outboxCreate);
    return m;
  }();
  return method;
}

int transportIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string derOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return std::string();
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// The transports whose handlers this thread is running, innermost last.
thread_local std::vector<const void*> dispatching;

struct DispatchMark {
  explicit DispatchMark(const void* t) { dispatching.push_back(t); }
  ~DispatchMark() { dispatching.pop_back(); }
};

}  // namespace

struct DtlsTransport::Native {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;
  BIO* rbio = nullptr;  // owned by ssl
  size_t minRecord = kMinGcmRecord;
  std::shared_ptr<const Certificate> cert;
  std::string readBuffer = std::string(kReadBufferSize, '\0');
};

namespace {

// The remote certificate is self-signed; what makes it trusted is that it
// hashes to the fingerprint of the remote description (RFC 8827 section 6.5).
int verifyCallback(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the end-entity certificate is pinned
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* cfg = ssl ? static_cast<const DtlsConfig*>(SSL_get_ex_data(ssl, transportIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cfg || !cert) return 0;
  auto fp = CertificateFingerprint(cfg->remoteFingerprintAlgorithm, derOf(cert));
  return fp.ok() && FingerprintsEqual(fp.value(), cfg->remoteFingerprint) ? 1 : 0;
}

}  // namespace

base::Result<std::shared_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<PacketTransport> lower,
                                                                   DtlsConfig config) {
  if (!lower) return base::NewError("dtls: no lower transport");
  if (config.remoteFingerprint.empty()) return base::NewError("dtls: no remote fingerprint");
  if (!config.certificate) {
    auto cert = Certificate::Shared();
    if (!cert.ok()) return cert.error();
    config.certificate = cert.value();
  }
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(std::move(lower), std::move(config)));
  if (auto err = t->setUp()) return err;
  return t;
}

DtlsTransport::DtlsTransport(std::shared_ptr<PacketTransport> lower, DtlsConfig config)
    : lower_(std::move(lower)), config_(std::move(config)) {}

base::Error DtlsTransport::setUp() {
  ERR_clear_error();
  auto n = std::make_unique<Native>();
  n->cert = config_.certificate;
  n->ctx.reset(SSL_CTX_new(DTLS_method()));
  if (!n->ctx) return base::NewError("dtls: new context failed");
  SSL_CTX* ctx = n->ctx.get();
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return base::NewError("dtls: cipher setup failed: " + opensslErrors());
  }
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(n->cert->X509Handle())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(n->cert->KeyHandle())) != 1) {
    return base::NewError("dtls: certificate setup failed: " + opensslErrors());
  }
  // Both ends present certificates (RFC 8827 section 6.5); the server asks for the client's.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);

  n->ssl.reset(SSL_new(ctx));
  if (!n->ssl) return base::NewError("dtls: new session failed");
  SSL* ssl = n->ssl.get();
  SSL_set_ex_data(ssl, transportIndex(), const_cast<DtlsConfig*>(&config_));
  n->rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(outboxMethod());
  if (!n->rbio || !wbio) {
    BIO_free(n->rbio);
    BIO_free(wbio);
    return base::NewError("dtls: new bio failed");
  }
  BIO_set_mem_eof_return(n->rbio, -1);  // an empty inbox means "wait", not end of stream
  BIO_set_data(wbio, &outbox_);
  SSL_set_bio(ssl, n->rbio, wbio);
  SSL_set_mtu(ssl, static_cast<long>(config_.mtu));
  DTLS_set_link_mtu(ssl, static_cast<long>(config_.mtu));
  if (config_.role == DtlsRole::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    native_ = std::move(n);
  }
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  lower_->SetReceiveHandler([weak](std::string_view packet) {
    if (auto self = weak.lock()) self->onLowerPacket(packet);
  });
  return base::Error();
}

DtlsTransport::~DtlsTransport() {
  Close();
  std::lock_guard<std::mutex> lock(mu_);
  native_.reset();
}

base::Error DtlsTransport::Start() {
  TransportState report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !native_) return base::NewError("dtls transport closed");
    if (started_) return base::Error();
    started_ = true;
    state_.store(TransportState::kConnecting);
    if (config_.role == DtlsRole::kClient) {
      std::vector<std::string> ignored;
      driveLocked(ignored);
    }
    report = pendingReport_;
    pendingReport_ = TransportState::kNew;
  }
  if (report != TransportState::kNew) this->report(report);
  return base::Error();
}

void DtlsTransport::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Closed already (by the peer's close_notify, say): the handlers still go below.
    if (!closed_) {
      closed_ = true;
      timer_.Stop();
      if (native_ && connected_) {
        ERR_clear_error();
        SSL_shutdown(native_->ssl.get());  // close_notify (RFC 6347 section 4.1 via TLS 1.2 section 7.2.1)
        flushLocked();
      }
      state_.store(TransportState::kClosed);
    }
  }
  std::shared_ptr<const packet_handler> r;
  std::shared_ptr<const state_handler> st;
  {
    std::lock_guard<std::mutex> lock(handlerMu_);
    r = std::move(receiveHandler_);
    st = std::move(stateHandler_);
  }
  // Wait for handlers under way on other threads.
  if (!dispatchingHere()) {
    std::unique_lock<std::shared_mutex> wait(dispatchMu_);
  }
}

bool DtlsTransport::dispatchingHere() const {
  for (const void* t : dispatching) {
    if (t == this) return true;
  }
  return false;
}

std::string DtlsTransport::FailureReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

base::Error DtlsTransport::Send(std::string_view packet) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !connected_ || !native_) return base::NewError("dtls transport not connected");
  ERR_clear_error();
  int n = SSL_write(native_->ssl.get(), packet.data(), static_cast<int>(packet.size()));
  if (n <= 0) {
    flushLocked();
    return base::NewError("dtls write failed: " + opensslErrors());
  }
  flushLocked();
  return base::Error();
}

void DtlsTransport::SetReceiveHandler(packet_handler handler) {
  std::lock_guard<std::mutex> lock(handlerMu_);
  receiveHandler_ = handler ? std::make_shared<const packet_handler>(std::move(handler)) : nullptr;
}

void DtlsTransport::SetStateHandler(state_handler handler) {
  std::lock_guard<std::mutex> lock(handlerMu_);
  stateHandler_ = handler ? std::make_shared<const state_handler>(std::move(handler)) : nullptr;
}

void DtlsTransport::onLowerPacket(std::string_view packet) {
  // RFC 7983 section 7: a first byte of 20 to 63 is DTLS. STUN (0 to 3) never
  // reaches here (the ICE agent keeps it); anything else is not ours.
  if (packet.empty()) return;
  auto first = static_cast<unsigned char>(packet[0]);
  if (first < 20 || first > 63) return;
  std::vector<std::string> received;
  TransportState report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !native_ || state_.load() == TransportState::kFailed) return;
    // A client speaks first; anything before its Start is a stray.
    if (config_.role == DtlsRole::kClient && !started_) return;
    if (!started_) {
      started_ = true;
      state_.store(TransportState::kConnecting);
    }
    if (connected_ && hasShortProtectedRecord(packet, native_->minRecord)) return;
    BIO_write(native_->rbio, packet.data(), static_cast<int>(packet.size()));
    driveLocked(received);
    report = pendingReport_;
    pendingReport_ = TransportState::kNew;
  }
  deliver(received);
  if (report != TransportState::kNew) this->report(report);
}

void DtlsTransport::onTimer() {
  TransportState report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !native_ || state_.load() == TransportState::kFailed) return;
    ERR_clear_error();
    // Retransmits the last flight when its reply is overdue (RFC 6347 section 4.2.4).
    if (DTLSv1_handle_timeout(native_->ssl.get()) < 0) {
      failLocked("handshake timed out");
    } else {
      flushLocked();
      armTimerLocked();
    }
    report = pendingReport_;
    pendingReport_ = TransportState::kNew;
  }
  if (report != TransportState::kNew) this->report(report);
}

void DtlsTransport::driveLocked(std::vector<std::string>& received) {
  SSL* ssl = native_->ssl.get();
  if (!connected_) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      if (!verifyPeerLocked()) {
        flushLocked();
        failLocked("remote certificate does not match the fingerprint");
        return;
      }
      connected_ = true;
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      const char* name = cipher ? SSL_CIPHER_get_name(cipher) : "";
      native_->minRecord = std::string_view(name).find("CHACHA20") != std::string_view::npos ? kMinChachaRecord
                                                                                            : kMinGcmRecord;
      state_.store(TransportState::kConnected);
      pendingReport_ = TransportState::kConnected;
    } else {
      int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        flushLocked();  // carries the alert that tells the peer why
        std::string why = opensslErrors();
        if (SSL_get_verify_result(ssl) != X509_V_OK) why = "remote certificate does not match the fingerprint";
        failLocked(why.empty() ? "handshake failed" : why);
        return;
      }
    }
  }
  if (connected_) {
    std::string& buf = native_->readBuffer;
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        received.emplace_back(buf.data(), static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        // The peer sent close_notify: answer it and stop.
        SSL_shutdown(ssl);
        flushLocked();
        timer_.Stop();
        state_.store(TransportState::kClosed);
        pendingReport_ = TransportState::kClosed;
        closed_ = true;
        return;
      }
      flushLocked();
      std::string why = opensslErrors();
      failLocked(why.empty() ? base::Sprintf("connection failed code=%d", err) : why);
      return;
    }
  }
  flushLocked();
  armTimerLocked();
}

bool DtlsTransport::verifyPeerLocked() {
  // The callback has pinned the certificate already; this covers a peer that
  // sent none at all or a handshake resumed without one.
  X509* peer = SSL_get0_peer_certificate(native_->ssl.get());
  if (!peer) return false;
  auto fp = CertificateFingerprint(config_.remoteFingerprintAlgorithm, derOf(peer));
  return fp.ok() && FingerprintsEqual(fp.value(), config_.remoteFingerprint);
}

void DtlsTransport::flushLocked() {
  if (outbox_.empty()) return;
  std::vector<std::string> out;
  out.swap(outbox_);
  for (const auto& datagram : out) {
    // Loss here is loss on the wire: DTLS and SCTP retransmit.
    (void)lower_->Send(datagram);
  }
}

void DtlsTransport::armTimerLocked() {
  timeval tv{};
  if (!native_ || DTLSv1_get_timeout(native_->ssl.get(), &tv) != 1) {
    timer_.Stop();
    return;
  }
  timer_.Stop();
  auto d = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  timer_ = base::Timer::AfterFunc(d, [weak] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void DtlsTransport::failLocked(std::string reason) {
  timer_.Stop();
  failure_ = std::move(reason);
  state_.store(TransportState::kFailed);
  pendingReport_ = TransportState::kFailed;
  base::Debugf("remote terminal p2p dtls failed reason=%s", failure_.c_str());
}

void DtlsTransport::report(TransportState s) {
  std::shared_lock<std::shared_mutex> running(dispatchMu_);
  std::shared_ptr<const state_handler> handler;
  {
    std::lock_guard<std::mutex> lock(handlerMu_);
    handler = stateHandler_;
  }
  if (!handler) return;
  DispatchMark mark(this);
  (*handler)(s);
}

void DtlsTransport::deliver(const std::vector<std::string>& received) {
  if (received.empty()) return;
  std::shared_lock<std::shared_mutex> running(dispatchMu_);
  std::shared_ptr<const packet_handler> handler;
  {
    std::lock_guard<std::mutex> lock(handlerMu_);
    handler = receiveHandler_;
  }
  if (!handler) return;
  DispatchMark mark(this);
  for (const auto& packet : received) (*handler)(packet);
}

}  // namespace webrtc::transport
