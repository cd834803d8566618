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

bool ConnLimits::hasRoomLocked(const std::string& prefix) const {
  if (heads_.size() >= kMaxRequestHeads) return false;
  auto it = headsPerPrefix_.find(prefix);
  return it == headsPerPrefix_.end() || it->second < kMaxRequestHeadsPerPeer;
}

std::unique_ptr<Slot> ConnLimits::takeLocked(const std::string& prefix, evict_handler evict, uint64_t& id) {
  id = nextId_++;
  heads_.emplace(id, Head{prefix, Clock::now(), false, std::move(evict)});
  ++headsPerPrefix_[prefix];
  std::weak_ptr<ConnLimits> weak = weak_from_this();
  return std::make_unique<Slot>([weak, id] {
    if (auto self = weak.lock()) self->releaseHead(id);
  });
}

// The oldest head still being read that stands in the way of a new one from
// `prefix`: of its own prefix when that is full, of any when only the total is.
ConnLimits::HeadMap::iterator ConnLimits::victimLocked(const std::string& prefix) {
  auto mine = headsPerPrefix_.find(prefix);
  const bool prefixFull = mine != headsPerPrefix_.end() && mine->second >= kMaxRequestHeadsPerPeer;
  for (auto it = heads_.begin(); it != heads_.end(); ++it) {
    if (!it->second.complete && (!prefixFull || it->second.prefix == prefix)) return it;
  }
  return heads_.end();
}

void ConnLimits::eraseLocked(HeadMap::iterator it) {
  auto count = headsPerPrefix_.find(it->second.prefix);
  if (count != headsPerPrefix_.end() && --count->second == 0) headsPerPrefix_.erase(count);
  heads_.erase(it);
}

std::unique_ptr<Slot> ConnLimits::AcquireHead(const std::string& prefix, evict_handler evict, uint64_t& id) {
  evict_handler evicted;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return nullptr;
    if (!hasRoomLocked(prefix)) {
      auto victim = victimLocked(prefix);
      if (victim == heads_.end() || victim->second.start + kIdleHeadGrace > Clock::now()) return nullptr;
      evicted = std::move(victim->second.evict);
      eraseLocked(victim);
    }
    slot = takeLocked(prefix, std::move(evict), id);
  }
  if (evicted) evicted();
  return slot;
}

bool ConnLimits::HeadComplete(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = heads_.find(id);
  if (it == heads_.end()) return false;
  it->second.complete = true;
  return true;
}

bool ConnLimits::WaitForHead(const std::string& prefix, evict_handler evict, grant_handler grant, uint64_t& ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || waiters_.size() >= kMaxWaitingHeads) return false;
  size_t& mine = waitersPerPrefix_[prefix];
  if (mine >= kMaxWaitingHeadsPerPeer) return false;
  ++mine;
  ticket = nextId_++;
  waiters_.push_back(Waiter{ticket, prefix, std::move(evict), std::move(grant)});
  return true;
}

bool ConnLimits::CancelWait(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->ticket != ticket) continue;
    auto count = waitersPerPrefix_.find(it->prefix);
    if (count != waitersPerPrefix_.end() && --count->second == 0) waitersPerPrefix_.erase(count);
    waiters_.erase(it);
    return true;
  }
  return false;
}

std::optional<ConnLimits::Clock::time_point> ConnLimits::NextIdle(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hasRoomLocked(prefix)) return Clock::now();
  auto victim = victimLocked(prefix);
  if (victim == heads_.end()) return std::nullopt;
  return victim->second.start + kIdleHeadGrace;
}

// Places go to the waiting heads in the order they lined up, skipping those
// whose prefix is still full.
std::vector<ConnLimits::Grant> ConnLimits::grantLocked() {
  std::vector<Grant> out;
  for (auto it = waiters_.begin(); it != waiters_.end() && heads_.size() < kMaxRequestHeads;) {
    if (!hasRoomLocked(it->prefix)) {
      ++it;
      continue;
    }
    Grant g{std::move(it->grant), nullptr, 0};
    g.slot = takeLocked(it->prefix, std::move(it->evict), g.id);
    out.push_back(std::move(g));
    auto count = waitersPerPrefix_.find(it->prefix);
    if (count != waitersPerPrefix_.end() && --count->second == 0) waitersPerPrefix_.erase(count);
    it = waiters_.erase(it);
  }
  return out;
}

void ConnLimits::releaseHead(uint64_t id) {
  std::vector<Grant> grants;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = heads_.find(id);
    if (it == heads_.end()) return;  // evicted: its place went to another head
    eraseLocked(it);
    grants = grantLocked();
  }
  for (Grant& g : grants) g.grant(std::move(g.slot), g.id);
}

void ConnLimits::Close() {
  std::list<Waiter> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    woken.swap(waiters_);
    waitersPerPrefix_.clear();
  }
  for (Waiter& w : woken) w.grant(nullptr, 0);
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
  limits_->Close();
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
  HeadRead(tcp::socket sock, Conn::Strand st, std::unique_ptr<ConnToken> t)
      : strand(std::move(st)), stream(std::move(sock)), buffer(kHeadBufferLimit), token(std::move(t)),
        wake(strand, asio::steady_timer::time_point::max()) {
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
  }
  Conn::Strand strand;  // the socket's; the connection goes on with it
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  std::unique_ptr<ConnToken> token;
  std::unique_ptr<Slot> slot;
  uint64_t id = 0;  // the head's in ConnLimits once it has a slot
  std::string remote;
  std::string reply;  // a parse error's reply while it is written
  // Waiting for a place: the head time-out runs from the accept, the wait
  // included.
  asio::steady_timer::time_point deadline;
  asio::steady_timer wake;
  bool granted = false;  // a place (or the listener's stop) came
};

void Listener::startHead(tcp::socket sock, const Conn::Strand& strand) {
  error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  auto head = std::make_shared<HeadRead>(std::move(sock), strand, std::make_unique<ConnToken>(open_));
  head->remote = formatEndpoint(peer);
  head->deadline = asio::steady_timer::clock_type::now() + kRequestHeadTimeout;
  std::string prefix = peerPrefix(head->remote);
  head->slot = limits_->AcquireHead(prefix, evictor(head), head->id);
  if (head->slot) return readHead(head);
  // A burst from one place (a page reconnecting all its terminals at once)
  // waits its turn instead of being refused.
  asio::co_spawn(strand, waitForPlace(head, std::move(prefix)), asio::detached);
}

ConnLimits::evict_handler Listener::evictor(const std::shared_ptr<HeadRead>& head) {
  return [weak = std::weak_ptr<HeadRead>(head)] {
    auto h = weak.lock();
    if (!h) return;
    asio::post(h->strand, [h] {
      // The pending read ends as aborted: no answer to a client that sent none.
      error_code ignored;
      h->stream.socket().close(ignored);
    });
  };
}

asio::awaitable<void> Listener::waitForPlace(std::shared_ptr<HeadRead> head, std::string prefix) {
  std::weak_ptr<HeadRead> weak = head;
  auto grant = [weak](std::unique_ptr<Slot> slot, uint64_t id) {
    auto h = weak.lock();
    if (!h) return;  // gone: the slot's end gives the place on
    asio::post(h->strand, [h, slot = std::move(slot), id]() mutable {
      h->slot = std::move(slot);
      h->id = id;
      h->granted = true;
      h->wake.cancel();
    });
  };
  for (;;) {
    uint64_t ticket = 0;
    if (!limits_->WaitForHead(prefix, evictor(head), grant, ticket)) {
      refuse(head->stream.release_socket());
      co_return;
    }
    // Woken by a place, else at the head time-out or when a head in the way
    // turns idle and may be evicted.
    auto until = head->deadline;
    if (auto idle = limits_->NextIdle(prefix)) until = std::min(until, *idle);
    error_code ec;
    if (!head->granted) {
      head->wake.expires_at(until);
      co_await head->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!head->granted && limits_->CancelWait(ticket)) {
      if (asio::steady_timer::clock_type::now() >= head->deadline) {
        refuse(head->stream.release_socket());
        co_return;
      }
      head->slot = limits_->AcquireHead(prefix, evictor(head), head->id);
      if (head->slot) break;
      continue;
    }
    // Granted, or the grant is on its way to this strand.
    while (!head->granted) {
      head->wake.expires_at(asio::steady_timer::time_point::max());
      co_await head->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    break;
  }
  if (!head->slot) co_return;  // the listener stopped; the socket closes with the head
  readHead(head);
}

void Listener::readHead(const std::shared_ptr<HeadRead>& head) {
  head->stream.expires_at(head->deadline);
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
  if (!limits_->HeadComplete(head->id)) return;  // evicted as it completed: its place is taken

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
