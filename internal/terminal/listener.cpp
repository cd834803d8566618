#include "internal/terminal/listener.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <sstream>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/strings.hpp"
#include "internal/terminal/host_port.hpp"
#include "internal/terminal/server.hpp"
#include "internal/terminal/socket_posix.hpp"

namespace terminal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room for the head plus whatever a client sends right behind it (its first
// frames) in the same read.
constexpr size_t kHeadBufferLimit = kMaxRequestHeadBytes + 64 * 1024;
// Pause before accepting again after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

// --- limits -------------------------------------------------------------------

std::unique_ptr<Slot> ConnLimits::AcquireHead(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (heads_ >= kMaxRequestHeads) return nullptr;
  size_t& mine = headsPerPeer_[peer];
  if (mine >= kMaxRequestHeadsPerPeer) return nullptr;
  ++mine;
  ++heads_;
  std::weak_ptr<ConnLimits> weak = weak_from_this();
  return std::make_unique<Slot>([weak, peer] {
    if (auto self = weak.lock()) self->releaseHead(peer);
  });
}

std::unique_ptr<Slot> ConnLimits::AcquireUpgraded() {
  std::lock_guard<std::mutex> lock(mu_);
  if (upgraded_ >= kMaxUpgradedConnections) return nullptr;
  ++upgraded_;
  std::weak_ptr<ConnLimits> weak = weak_from_this();
  return std::make_unique<Slot>([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> l(self->mu_);
      --self->upgraded_;
    }
  });
}

void ConnLimits::releaseHead(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  --heads_;
  auto it = headsPerPeer_.find(peer);
  if (it != headsPerPeer_.end() && --it->second == 0) headsPerPeer_.erase(it);
}

// --- the taken-over connection ------------------------------------------------

namespace {

// Bytes asked of the socket per read while no frame says it needs more.
constexpr size_t kReadChunk = 16 * 1024;
// Largest single read for a frame whose length is known.
constexpr size_t kMaxReadChunk = 256 * 1024;

// How many bytes the frame at the front of `b` takes, as far as its header
// tells; a header that readClientFrame refuses needs no more than what has
// been read of it. 0: its header is not complete yet.
size_t frameBytesNeeded(std::string_view b) {
  if (b.size() < 2) return 0;
  const auto h0 = static_cast<unsigned char>(b[0]);
  const auto h1 = static_cast<unsigned char>(b[1]);
  if ((h0 & 0x70) || !(h1 & 0x80)) return 2;
  uint64_t len = h1 & 0x7f;
  const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (b.size() < 2 + ext) return 0;
  if (ext > 0) {
    len = 0;
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
  }
  if (len > kMaxClientFramePayload) return 2 + ext;
  return 2 + ext + 4 + static_cast<size_t>(len);
}

// Hands readClientFrame the received bytes; past them, the socket's end.
class BufferReader final : public ByteReader {
 public:
  BufferReader(std::string_view data, base::Error end) : data_(data), end_(std::move(end)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pos_ == data_.size()) return end_;
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string_view data_;
  base::Error end_;
  size_t pos_ = 0;
};

// Takes the frame writer's pieces instead of writing them: the header is
// copied (it lives in the writer's frame), the payload parts stay views of
// the caller's buffers.
class FrameParts final : public ByteWriter {
 public:
  base::Error Write(std::string_view data) override {
    head.assign(data);
    parts.clear();
    return base::Error();
  }
  base::Error WriteGathered(std::span<const std::string_view> all) override {
    if (all.empty()) return Write(std::string_view());
    head.assign(all.front());
    parts.assign(all.begin() + 1, all.end());
    return base::Error();
  }
  std::string head;
  std::vector<std::string_view> parts;
};

}  // namespace

Conn::Conn(Strand strand, tcp::socket sock, std::string buffered, std::unique_ptr<ConnToken> token,
           std::unique_ptr<Slot> head)
    : strand_(std::move(strand)),
      sock_(std::move(sock)),
      rx_(std::move(buffered)),
      writeIdle_(strand_, asio::steady_timer::time_point::max()),
      token_(std::move(token)),
      slot_(std::move(head)) {}

Conn::~Conn() {
  error_code ec;
  sock_.close(ec);
}

base::Error Conn::readError(const error_code& ec) const {
  if (closed_) return ErrNetClosed;
  if (ec == asio::error::eof) return ErrEOF;
  return base::NewError("read tcp: " + ec.message());
}

asio::awaitable<base::Result<ClientFrame>> Conn::ReadFrame() {
  base::Error ended;  // the socket's end once a read has met it
  for (;;) {
    std::string_view avail(rx_.data() + rxPos_, rx_.size() - rxPos_);
    const size_t need = frameBytesNeeded(avail);
    if ((need != 0 && avail.size() >= need) || ended) {
      BufferReader r(avail, ended);
      base::Result<ClientFrame> frame = readClientFrame(r);
      rxPos_ += r.Consumed();
      if (rxPos_ == rx_.size()) {
        std::string().swap(rx_);  // an idle connection holds no buffer
        rxPos_ = 0;
      }
      co_return frame;
    }
    if (closed_) {
      ended = ErrNetClosed;
      continue;
    }
    if (rxPos_ > 0) {
      rx_.erase(0, rxPos_);
      rxPos_ = 0;
    }
    const size_t old = rx_.size();
    size_t want = kReadChunk;
    if (need > old) want = std::clamp(need - old, kReadChunk, kMaxReadChunk);
    rx_.resize(old + want);
    error_code ec;
    size_t got = co_await sock_.async_read_some(asio::buffer(rx_.data() + old, want),
                                                asio::redirect_error(asio::use_awaitable, ec));
    rx_.resize(old + got);
    if (ec) ended = readError(ec);
  }
}

asio::awaitable<base::Error> Conn::writeBuffers(std::vector<asio::const_buffer> buffers) {
  while (writing_) {
    error_code ignored;
    co_await writeIdle_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (closed_) co_return ErrNetClosed;
  writing_ = true;
  error_code ec;
  co_await asio::async_write(sock_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  writing_ = false;
  writeIdle_.cancel();
  if (!ec) co_return base::Error();
  if (closed_) co_return ErrNetClosed;
  co_return base::NewError("write tcp: " + ec.message());
}

asio::awaitable<base::Error> Conn::Write(std::string_view data) {
  std::vector<asio::const_buffer> buffers;
  buffers.push_back(asio::buffer(data.data(), data.size()));
  co_return co_await writeBuffers(std::move(buffers));
}

asio::awaitable<base::Error> Conn::WriteFrame(uint8_t opcode, std::string_view payload) {
  co_return co_await WriteFrameParts(opcode, std::span<const std::string_view>(&payload, 1));
}

asio::awaitable<base::Error> Conn::WriteFrameParts(uint8_t opcode, std::span<const std::string_view> parts) {
  FrameParts frame;
  (void)writeServerFrameParts(frame, opcode, parts);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(1 + frame.parts.size());
  buffers.push_back(asio::buffer(frame.head));
  for (std::string_view p : frame.parts) buffers.push_back(asio::buffer(p.data(), p.size()));
  co_return co_await writeBuffers(std::move(buffers));
}

asio::awaitable<base::Error> Conn::WriteTextFrames(std::span<const std::array<std::string_view, 5>> frames) {
  // Reserved up front: the buffers point into the headers.
  std::vector<FrameParts> heads(frames.size());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(frames.size() * 6);
  for (size_t i = 0; i < frames.size(); i++) {
    (void)writeServerFrameParts(heads[i], kOpcodeText, frames[i]);
    buffers.push_back(asio::buffer(heads[i].head));
    for (std::string_view p : heads[i].parts) {
      if (!p.empty()) buffers.push_back(asio::buffer(p.data(), p.size()));
    }
  }
  co_return co_await writeBuffers(std::move(buffers));
}

void Conn::Close() {
  closed_ = true;
  closing_.Raise();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.cancel(ec);
}

void Conn::CloseSoon() {
  asio::post(strand_, [self = shared_from_this()] { self->Close(); });
}

asio::awaitable<void> Conn::CloseAfterReply() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer linger(strand_, kReplyLingerTimeout);
  linger.async_wait([self = shared_from_this()](error_code tec) {
    if (!tec) self->Close();
  });
  std::array<char, 4096> scratch{};
  size_t drained = 0;
  while (drained < kReplyLingerBytes && !closed_) {
    size_t got =
        co_await sock_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += got;
  }
  linger.cancel();
  Close();
}

std::string replyText(int status, std::string_view contentType, std::string body, const std::string& csp) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", csp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

// --- listening and accepting --------------------------------------------------

Listener::Listener(asio::io_context& ioc, std::string csp, head_handler onHead, failure_handler onFailure)
    : ioc_(ioc),
      strand_(asio::make_strand(ioc)),
      csp_(std::move(csp)),
      onHead_(std::move(onHead)),
      onFailure_(std::move(onFailure)) {}

Listener::~Listener() = default;

std::string Listener::BoundAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boundAddr_;
}

base::Error Listener::Listen(const std::string& addr) {
  std::string host, port;
  uint64_t portNum = 0;
  if (!splitHostPort(addr, host, port) || port.size() > 5 || (!port.empty() && !base::ParseUint64(port, 65535, portNum))) {
    return base::NewError("listen tcp " + addr + ": address " + addr + ": invalid address");
  }
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(portNum));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(portNum));
  } else if (auto ip = parseIP(host)) {
    candidates.emplace_back(*ip, static_cast<unsigned short>(portNum));
  } else {
    error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port.empty() ? "0" : port, ec);
    if (ec) return base::NewError("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  error_code ec;
  for (const auto& ep : candidates) {
    tcp::acceptor a(strand_);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    if (int err = setCloseOnExec(a.native_handle())) {
      ec = error_code(err, boost::system::system_category());
      continue;
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) continue;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    a.native_non_blocking(true, ec);  // doAccept takes connections until none waits
    if (ec) continue;
    tcp::endpoint local = a.local_endpoint(ec);
    std::lock_guard<std::mutex> lock(mu_);
    boundAddr_ = formatEndpoint(local);
    acceptor_.emplace(std::move(a));
    return base::Error();
  }
  return base::NewError("listen tcp " + addr + ": " + ec.message());
}

void Listener::Start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->acceptor_ && self->acceptor_->is_open()) self->doAccept();
  });
}

void Listener::Stop() {
  {
    std::unique_lock<std::shared_mutex> gate(gateMu_);
    gateOpen_ = false;
  }
  asio::post(strand_, [self = shared_from_this()] {
    error_code ec;
    if (self->acceptor_) self->acceptor_->close(ec);
    if (self->retryTimer_) self->retryTimer_->cancel();
  });
}

base::Error Listener::Failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void Listener::fail(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(err);
  }
  std::shared_lock<std::shared_mutex> gate(gateMu_);
  if (gateOpen_ && onFailure_) onFailure_();
}

void Listener::retryAcceptLater() {
  retryTimer_.emplace(strand_, kAcceptRetryDelay);
  retryTimer_->async_wait([self = shared_from_this()](error_code tec) {
    if (!tec) self->doAccept();
  });
}

#ifdef _WIN32
// Shells are created with handle inheritance off on Windows, so Asio's own
// accept serves there: no connection can leak into a shell.
void Listener::doAccept() {
  Conn::Strand strand = asio::make_strand(ioc_);
  acceptor_->async_accept(strand, [self = shared_from_this(), strand](error_code ec, tcp::socket sock) {
    if (!ec) {
      self->startHead(std::move(sock), strand);
      self->doAccept();
      return;
    }
    if (ec == asio::error::operation_aborted || !self->acceptor_->is_open()) return;
    if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted) {
      self->doAccept();  // the peer gave up before it was taken
      return;
    }
    if (ec == asio::error::no_buffer_space || ec == asio::error::no_descriptors || ec == asio::error::no_memory) {
      self->retryAcceptLater();
      return;
    }
    self->fail(base::NewError("accept tcp: " + ec.message()));
  });
}
#else
// Accepts with accept4 rather than Asio's accept, so that every connection
// is close-on-exec from its first moment: a shell started by another task
// at the same time must not inherit it.
void Listener::doAccept() {
  acceptor_->async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
    self->acceptReady(ec);
  });
}

void Listener::acceptReady(error_code ec) {
  {
    if (ec || !acceptor_->is_open()) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
      fail(base::NewError("accept tcp: " + ec.message()));
      return;
    }
    for (;;) {
      AcceptResult r = acceptCloseOnExec(acceptor_->native_handle());
      if (r.outcome == AcceptOutcome::kAccepted) {
        // Each connection's socket on a strand of its own from the start:
        // a head read's timer and its read must not run at the same time.
        Conn::Strand strand = asio::make_strand(ioc_);
        tcp::socket sock(strand);
        error_code aec;
        sock.assign(acceptor_->local_endpoint(aec).protocol(), r.fd, aec);
        if (aec) {
          closeDescriptor(r.fd);
          continue;
        }
        startHead(std::move(sock), strand);
        continue;
      }
      if (r.outcome == AcceptOutcome::kTryAgain) continue;
      if (r.outcome == AcceptOutcome::kWouldBlock) break;
      if (r.outcome == AcceptOutcome::kNoResources) {
        retryAcceptLater();
        return;
      }
      fail(base::NewError("accept tcp: " + error_code(r.err, boost::system::system_category()).message()));
      return;
    }
    doAccept();
  }
}
#endif

// --- request heads (io thread) --------------------------------------------------

struct Listener::HeadRead {
  HeadRead(tcp::socket sock, Conn::Strand st, std::unique_ptr<ConnToken> t, std::unique_ptr<Slot> s)
      : strand(std::move(st)), stream(std::move(sock)), buffer(kHeadBufferLimit), token(std::move(t)), slot(std::move(s)) {
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
  }
  Conn::Strand strand;  // the socket's; the connection goes on with it
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  std::unique_ptr<ConnToken> token;
  std::unique_ptr<Slot> slot;
  std::string remote;
  std::string reply;  // a parse error's reply while it is written
};

void Listener::startHead(tcp::socket sock, const Conn::Strand& strand) {
  error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  std::string remote = formatEndpoint(peer);
  std::unique_ptr<Slot> slot = limits_->AcquireHead(peerHost(remote));
  if (!slot) return refuse(std::move(sock));
  auto head =
      std::make_shared<HeadRead>(std::move(sock), strand, std::make_unique<ConnToken>(open_), std::move(slot));
  head->remote = std::move(remote);
  head->stream.expires_after(kRequestHeadTimeout);
  http::async_read_header(head->stream, head->buffer, head->parser,
                          [self = shared_from_this(), head](error_code rec, size_t) { self->onHead(head, rec); });
}

// A 503 answer lingering like any other error reply (CloseAfterReply), on
// the io thread.
struct Listener::Refusal {
  Refusal(tcp::socket sock, std::shared_ptr<std::atomic<size_t>> c) : stream(std::move(sock)), count(std::move(c)) {
    ++*count;
  }
  ~Refusal() { --*count; }
  beast::tcp_stream stream;
  std::shared_ptr<std::atomic<size_t>> count;
  std::string reply;
  std::array<char, 4096> scratch{};
  size_t drained = 0;
};

// Answers a connection over the limits with 503 instead of a bare close.
void Listener::refuse(tcp::socket sock) {
  std::string reply =
      replyText(static_cast<int>(http::status::service_unavailable), "text/plain; charset=utf-8", "server busy\n", csp_);
  if (lingering_->load() >= kMaxLingeringRefusals) {
    // Too many lingering already: answer, read away what has arrived so the
    // close does not turn into a reset that swallows the answer, and close.
    error_code ec;
    sock.non_blocking(true, ec);
    (void)sock.write_some(asio::buffer(reply), ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    char scratch[4096];
    for (int i = 0; i < 16 && !ec; ++i) (void)sock.read_some(asio::buffer(scratch), ec);
    sock.close(ec);
    return;
  }
  auto r = std::make_shared<Refusal>(std::move(sock), lingering_);
  r->reply = std::move(reply);
  r->stream.expires_after(kReplyLingerTimeout);
  asio::async_write(r->stream, asio::buffer(r->reply), [r](error_code ec, size_t) {
    if (ec) return;
    error_code ignored;
    r->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain(r);
  });
}

void Listener::drain(const std::shared_ptr<Refusal>& r) {
  r->stream.async_read_some(asio::buffer(r->scratch), [r](error_code ec, size_t n) {
    if (ec) return;
    r->drained += n;
    if (r->drained < kReplyLingerBytes) drain(r);
  });
}

void Listener::onHead(const std::shared_ptr<HeadRead>& head, error_code ec) {
  if (ec) {
    // Timed out, gone, or not HTTP: a reply only when the client can use one.
    http::status status = http::status::bad_request;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      status = http::status::request_header_fields_too_large;
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return;
    }
    head->stream.expires_after(kRequestHeadTimeout);
    head->reply = replyText(static_cast<int>(status), "text/plain; charset=utf-8",
                            std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status)),
                            csp_);
    asio::async_write(head->stream, asio::buffer(head->reply), [head](error_code, size_t) {
      error_code ignored;
      head->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
    return;
  }
  head->stream.expires_never();

  HTTPRequest req;
  const auto& msg = head->parser.get();
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  for (const auto& field : msg) req.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.RemoteAddr = head->remote;

  auto bufferedData = head->buffer.data();
  std::string buffered(static_cast<const char*>(bufferedData.data()), bufferedData.size());
  auto conn = std::make_shared<Conn>(head->strand, head->stream.release_socket(), std::move(buffered),
                                     std::move(head->token), std::move(head->slot));
  std::shared_lock<std::shared_mutex> gate(gateMu_);
  // After Stop the connection is only closed, with the last reference.
  if (gateOpen_) onHead_(std::move(conn), std::move(req));
}

}  // namespace terminal
