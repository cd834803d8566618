#include "internal/webrtc/transport/sctp_association.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <boost/asio/post.hpp>

#include "internal/base/log.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/webrtc/transport/dcep.hpp"
#include "internal/webrtc/sdp/socket_api.hpp"
#include "internal/webrtc/transport/sctp_runtime.hpp"

// Last: on Windows it defines the fixed-width integer names as macros, which
// Boost's headers (Asio, through ours) cannot take.
#include <usrsctp.h>

namespace webrtc::transport {
namespace {

// SCTP's own buffers. The receive buffer is the window the remote may fill
// while our consumer does not read; the send buffer must hold the largest
// message whole (sends are non-blocking and all-or-nothing).
constexpr int kSendBufferSize = 1024 * 1024;
constexpr int kReceiveBufferSize = 1024 * 1024;
// Tasks (messages, events) read from SCTP and waiting for the handlers. SCTP
// is read only while there is room.
constexpr size_t kDeliveryQueueCapacity = 16;
// Packets from the lower transport not yet fed to SCTP; more are dropped.
constexpr size_t kMaxPacketsInFlight = 256;
// Reads (each up to a full delivery queue) one turn on the strand may do
// before it lets other work on the loop run.
constexpr int kPumpRounds = 16;
// Threads shared by every association for the message handlers that may
// wait, and how long one stays without work.
constexpr int kHandlerThreads = 2;
constexpr auto kHandlerIdle = std::chrono::seconds(1);
// One waiting job per association at most; past this many a handler runs in place.
constexpr size_t kHandlerQueue = 4096;
// Packets that arrive between taking over the lower transport and connecting
// are held (rather than dropped, which costs a retransmission timeout); the
// handshake needs only a few.
constexpr size_t kMaxEarlyPackets = 16;
// One usrsctp_recvv reads at most this much; longer messages come in parts.
constexpr size_t kReadChunk = 64 * 1024;
// How often streams whose reset could not be requested yet are tried again.
constexpr auto kResetRetry = std::chrono::milliseconds(200);
// How long Close waits for the remote to complete a graceful shutdown
// before it aborts the association.
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
const base::Error& errNotOpen() {
  static const base::Error e = base::NewError("data channel is not open");
  return e;
}

// The association whose handlers this thread is running, if any: closing it
// from there must not wait for those very handlers.
thread_local const SctpAssociation* tlHandlersOf = nullptr;

// Runs the message handlers that may wait (on_message) off the event loop, on
// at most kHandlerThreads threads for the whole process, started when needed
// and ended after a while without work (a process whose consumers never wait
// has none). An association hands over one message at a time and delivers
// nothing more until its handler returns, so at most one job per association
// is ever queued. Never destroyed: a handler may still be returning at exit.
base::WorkerPool& handlerPool() {
  static auto* pool = new base::WorkerPool("sctp handler", kHandlerThreads, kHandlerQueue, kHandlerIdle);
  return *pool;
}

base::Error errnoError(const char* what, int err) {
  return base::NewError(base::Sprintf("sctp: %s: %s", what, std::strerror(err)));
}

struct sockaddr_conn connAddress(void* token, uint16_t port) {
  struct sockaddr_conn sconn;
  std::memset(&sconn, 0, sizeof(sconn));
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(port);
  sconn.sconn_addr = token;
  return sconn;
}

template <class T>
base::Error setOption(struct socket* sock, int level, int name, const T& value, const char* what) {
  if (usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof(value))) < 0) {
    return errnoError(what, errno);
  }
  return {};
}

}  // namespace

SctpAssociation::SctpAssociation(PacketTransport& lower, SctpConfig config,
                                 std::shared_ptr<PacketTransport> keepLower)
    : lower_(lower),
      keepLower_(std::move(keepLower)),
      config_(config),
      out_(&lower),
      strand_(base::Loop::Shared().MakeStrand()),
      resetTimer_(strand_),
      shutdownTimer_(strand_) {}

SctpAssociation::~SctpAssociation() = default;

template <class F>
void SctpAssociation::onStrand(F&& f) {
  boost::asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
}

void SctpAssociation::SetDataChannelHandler(SctpTransport::data_channel_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  dataChannelHandler_ = std::move(handler);
}

void SctpAssociation::SetStateHandler(SctpTransport::state_handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  stateHandler_ = std::move(handler);
}

size_t SctpAssociation::MaxMessageSize() const {
  uint64_t remote = config_.remoteMaxMessageSize;  // 0: no limit stated (RFC 8841 section 6)
  if (remote == 0 || remote > kSctpMaxSendMessageSize) return kSctpMaxSendMessageSize;
  return static_cast<size_t>(remote);
}

base::Error SctpAssociation::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  if (started_) return base::NewError("sctp: already started");
  if (closeStarted_.load()) return base::NewError("sctp: closed");
  started_ = true;
  readBuf_.resize(kReadChunk);

  SctpRuntime& runtime = SctpRuntime::Get();
  token_ = runtime.Register(shared_from_this());
  usrsctp_register_address(token_);

  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) {
    base::Error err = errnoError("socket", errno);
    teardownSocket();
    return err;
  }

  auto configure = [&]() -> base::Error {
    if (usrsctp_set_upcall(sock_, &SctpRuntime::SocketUpcall, token_) < 0) return errnoError("upcall", errno);
    // Nothing here may wait inside usrsctp: reads happen when the consumer has
    // room, sends queue when SCTP's buffer is full.
    if (usrsctp_set_non_blocking(sock_, 1) < 0) return errnoError("non-blocking", errno);
    if (auto err = setOption(sock_, SOL_SOCKET, SO_RCVBUF, kReceiveBufferSize, "receive buffer")) return err;
    if (auto err = setOption(sock_, SOL_SOCKET, SO_SNDBUF, kSendBufferSize, "send buffer")) return err;
    const int on = 1;
    if (auto err = setOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on, "nodelay")) return err;
    if (auto err = setOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "rcvinfo")) return err;
    // Closing a channel resets its streams (RFC 8831 section 6.7).
    struct sctp_assoc_value reset;
    std::memset(&reset, 0, sizeof(reset));
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    if (auto err = setOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset")) return err;
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT,
                          SCTP_SEND_FAILED_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
      struct sctp_event event;
      std::memset(&event, 0, sizeof(event));
      event.se_assoc_id = SCTP_FUTURE_ASSOC;
      event.se_type = type;
      event.se_on = 1;
      if (auto err = setOption(sock_, IPPROTO_SCTP, SCTP_EVENT, event, "events")) return err;
    }
    struct sctp_initmsg init;
    std::memset(&init, 0, sizeof(init));
    init.sinit_num_ostreams = kSctpMaxStreams;
    init.sinit_max_instreams = kSctpMaxStreams;
    if (auto err = setOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init, "streams")) return err;
    struct sockaddr_conn local = connAddress(token_, config_.localPort);
    if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
      return errnoError("bind", errno);
    }
    return {};
  };
  if (auto err = configure()) {
    teardownSocket();
    return err;
  }

  state_ = TransportState::kConnecting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    controlLocked([this] {
      SctpTransport::state_handler handler;
      {
        std::lock_guard<std::mutex> l(mu_);
        handler = stateHandler_;
      }
      if (handler) handler(TransportState::kConnecting);
    });
  }
  auto self = shared_from_this();
  ioReady_ = true;
  Wake();

  // Take the packets over before connecting: the remote's answer to our INIT
  // may come back at once.
  std::weak_ptr<SctpAssociation> weak = self;
  lower_.SetReceiveHandler([weak](std::string_view packet) {
    if (auto association = weak.lock()) association->onPacket(packet);
  });

  // Both ends connect, as browsers do; SCTP turns the crossing INITs into
  // one association (RFC 4960 section 5.2.1).
  struct sockaddr_conn remote = connAddress(token_, config_.remotePort);
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) < 0 &&
      errno != EINPROGRESS) {
    base::Error err = errnoError("connect", errno);
    closeStarted_ = true;
    onStrand([this] { beginClose(); });
    return err;
  }

  // The path MTU can only be set once the association exists. It counts what
  // follows the SCTP common header, so packets stay within maxPacketSize and
  // each fits one DTLS record in one datagram: below DTLS nothing fragments
  // (RFC 8261 leaves path MTU handling to SCTP).
  struct sctp_paddrparams params;
  std::memset(&params, 0, sizeof(params));
  std::memcpy(&params.spp_address, &remote, sizeof(remote));
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = static_cast<uint32_t>(config_.maxPacketSize - sizeof(struct sctp_common_header));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params)) < 0) {
    base::Debugf("sctp: setting the path MTU failed: %s", std::strerror(errno));
  }

  // Only a connected socket may see the remote's packets: before connect,
  // usrsctp would answer the remote's INIT with an ABORT.
  onStrand([this] {
    inputReady_ = true;
    std::vector<std::string> early;
    early.swap(early_);
    for (const auto& packet : early) {
      if (inputClosed_.load()) break;
      usrsctp_conninput(token_, packet.data(), packet.size(), 0);
    }
  });
  return {};
}

// Called on the lower transport's thread: the packet is copied and fed to
// SCTP on the strand, so usrsctp's input never runs on that thread.
void SctpAssociation::onPacket(std::string_view packet) {
  if (inputClosed_.load()) return;
  {
    std::lock_guard<std::mutex> lock(inboxMu_);
    if (inbox_.size() >= kMaxPacketsInFlight) return;
    inbox_.emplace_back(packet);
    if (inboxPosted_) return;
    inboxPosted_ = true;
  }
  onStrand([this] { feedInbox(); });
}

void SctpAssociation::feedInbox() {
  std::vector<std::string> packets;
  {
    std::lock_guard<std::mutex> lock(inboxMu_);
    packets.swap(inbox_);
    inboxPosted_ = false;
  }
  for (auto& packet : packets) {
    if (inputClosed_.load()) return;
    if (!inputReady_) {
      if (early_.size() < kMaxEarlyPackets) early_.push_back(std::move(packet));
      continue;
    }
    usrsctp_conninput(token_, packet.data(), packet.size(), 0);
  }
}

void SctpAssociation::OnOutput(const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(outMu_);
  if (out_ == nullptr) return;
  (void)out_->Send(std::string_view(static_cast<const char*>(data), length));
}

// One pump at a time is on its way; one asked for while it runs is posted anew.
void SctpAssociation::Wake() {
  if (pumpPosted_.exchange(true)) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  boost::asio::post(strand_, [self] {
    self->pumpPosted_ = false;
    self->pump();
  });
}

bool SctpAssociation::deliveryHasRoom() const { return deliveries_.size() < kDeliveryQueueCapacity; }

void SctpAssociation::post(Task task) {
  Delivery d;
  d.task = std::move(task);
  deliveries_.push_back(std::move(d));
}

void SctpAssociation::controlLocked(Task task) { controlTasks_.push_back(std::move(task)); }

void SctpAssociation::takeControlTasks() {
  std::vector<Task> control;
  {
    std::lock_guard<std::mutex> lock(mu_);
    control.swap(controlTasks_);
  }
  for (auto& task : control) post(std::move(task));
}

void SctpAssociation::pump() {
  takeControlTasks();
  deliver();
  if (!ioReady_.load() || stopIo_.load()) return;
  flushSends();
  for (int round = 1; readSocket(); round++) {
    // Stopped for want of room: the handlers make some, then reading goes on
    // (a held message resumes it later).
    deliver();
    if (paused_ || !deliveryHasRoom()) break;
    if (round == kPumpRounds) {
      Wake();
      break;
    }
  }
  deliver();
  armResetRetry();
}

// A reset put off while another was outstanding is retried by the event that
// ends that one; should that event never come, the channel would stay
// half-closed (and counted against the cap) for good.
void SctpAssociation::armResetRetry() {
  if (resetTimerArmed_ || stopIo_.load()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (table_.PendingResets().empty()) return;
  }
  resetTimerArmed_ = true;
  resetTimer_.expires_after(kResetRetry);
  resetTimer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    self->resetTimerArmed_ = false;
    self->pump();
  });
}

void SctpAssociation::runNow(const Task& task) {
  const SctpAssociation* outer = tlHandlersOf;
  tlHandlersOf = this;
  try {
    task();
  } catch (const std::exception& e) {
    base::Logf("sctp: a data channel handler threw: %s", e.what());
  } catch (...) {
    base::Logf("sctp: a data channel handler threw");
  }
  tlHandlersOf = outer;
}

void SctpAssociation::deliver() {
  while (!paused_ && !deliveries_.empty()) {
    Delivery d = std::move(deliveries_.front());
    deliveries_.pop_front();
    if (!d.channel) {
      runNow(d.task);
    } else if (!offerMessage(d)) {
      deliveries_.push_front(std::move(d));
      return;
    }
  }
  if (finished_ && !paused_ && deliveries_.empty()) endDelivery();
}

bool SctpAssociation::offerMessage(Delivery& d) {
  const std::shared_ptr<DataChannel>& channel = d.channel;
  if (d.taken) return true;
  if (d.open) {
    d.open = false;
    runNow([&] { channel->fireOpen(); });
  }
  std::function<void(std::string, bool)> fn;
  decltype(channel->handlers_.on_message_offer) offer;
  {
    std::lock_guard<std::mutex> lock(channel->mu_);
    fn = channel->handlers_.on_message;
    offer = channel->handlers_.on_message_offer;
  }
  std::weak_ptr<SctpAssociation> weak = weak_from_this();
  if (offer) {
    const uint64_t hold = ++hold_;
    DataChannelHandlers::resume_fn resume = [weak, hold] {
      if (auto self = weak.lock()) self->onStrand([raw = self.get(), hold] { raw->resumeHeld(hold, false); });
    };
    MessageTaken answer = MessageTaken::kTaken;
    runNow([&] { answer = offer(d.data, d.text, std::move(resume)); });
    // The association holds the message and reads nothing more meanwhile;
    // a close drops it.
    if (answer == MessageTaken::kTaken || channel->closed_.IsRaised()) return true;
    paused_ = true;
    heldClosed_ = channel->closed_;
    heldClosedSub_ = heldClosed_.Subscribe([weak, hold] {
      if (auto self = weak.lock()) self->onStrand([raw = self.get(), hold] { raw->resumeHeld(hold, true); });
    });
    return false;
  }
  if (!fn) return true;
  // A handler that may wait runs off the loop; nothing more is delivered, nor
  // read from SCTP, until it returns.
  const uint64_t hold = ++hold_;
  paused_ = true;
  d.taken = true;
  auto job = std::make_shared<std::function<void()>>(
      [self = shared_from_this(), fn = std::move(fn), data = std::move(d.data), text = d.text, hold]() mutable {
        self->runNow([&] { fn(std::move(data), text); });
        SctpAssociation* raw = self.get();
        self->onStrand([raw, hold] { raw->resumeHeld(hold, false); });
      });
  // Refused only with kHandlerQueue jobs waiting or no thread to be had:
  // better late, here, than never.
  if (!handlerPool().Post([job] { (*job)(); })) (*job)();
  return false;
}

void SctpAssociation::resumeHeld(uint64_t hold, bool byClose) {
  if (!paused_ || hold != hold_) return;  // an earlier hold's late call
  paused_ = false;
  if (heldClosedSub_ != 0) {
    heldClosed_.Unsubscribe(heldClosedSub_);
    heldClosedSub_ = 0;
  }
  if (byClose && !deliveries_.empty()) deliveries_.pop_front();
  pump();
}

// True when it stopped for want of room for the handlers' tasks.
bool SctpAssociation::readSocket() {
  while (!stopIo_.load() && sock_ != nullptr) {
    const bool discard = discardIncoming_.load();
    if (!discard && (paused_ || !deliveryHasRoom())) return true;
    struct sctp_rcvinfo info;
    std::memset(&info, 0, sizeof(info));
    socklen_t infoLen = sizeof(info);
    unsigned int infoType = SCTP_RECVV_NOINFO;
    int flags = 0;
    struct sockaddr_conn from;
    socklen_t fromLen = sizeof(from);
    ssize_t n = usrsctp_recvv(sock_, readBuf_.data(), readBuf_.size(), reinterpret_cast<struct sockaddr*>(&from),
                              &fromLen, &info, &infoLen, &infoType, &flags);
    if (n < 0) {
      int err = errno;
      if (err != EWOULDBLOCK && err != EAGAIN && err != EINTR && err != ENOTCONN) {
        base::Debugf("sctp: receive failed: %s", std::strerror(err));
      }
      return false;
    }
    if (n == 0) return false;  // the association has ended; its notification came first
    if (flags & MSG_NOTIFICATION) {
      notification_.append(readBuf_.data(), static_cast<size_t>(n));
      if (flags & MSG_EOR) {
        std::string buf;
        buf.swap(notification_);
        handleNotification(buf);
      }
      continue;
    }
    if (discard) continue;
    if (infoType != SCTP_RECVV_RCVINFO) continue;  // RCVINFO is on; nothing to attribute it to otherwise
    const uint16_t sid = info.rcv_sid;
    Partial& part = partial_[sid];
    if (!part.oversize) {
      if (part.data.size() + static_cast<size_t>(n) > sdp::kLocalMaxMessageSize) {
        // Larger than our a=max-message-size: the remote broke the limit.
        // Drop it whole rather than hold an unbounded amount.
        part.oversize = true;
        part.data = std::string();
      } else {
        part.data.append(readBuf_.data(), static_cast<size_t>(n));
      }
    }
    if (flags & MSG_EOR) {
      Partial done = std::move(part);
      partial_.erase(sid);
      if (done.oversize) {
        base::Debugf("sctp: dropped a message above %llu bytes on stream %u",
                     static_cast<unsigned long long>(sdp::kLocalMaxMessageSize), sid);
        std::shared_ptr<DataChannel> channel;
        {
          std::lock_guard<std::mutex> lock(mu_);
          channel = table_.Find(sid);
        }
        if (channel) {
          post([channel] { channel->fireError(base::NewError("data channel message larger than the maximum dropped")); });
        }
        continue;
      }
      handleMessage(sid, ntohl(info.rcv_ppid), std::move(done.data));
    }
  }
  return false;
}

void SctpAssociation::handleNotification(const std::string& buf) {
  union sctp_notification note;
  if (buf.size() < sizeof(note.sn_header)) return;
  std::memset(&note, 0, sizeof(note));
  std::memcpy(&note, buf.data(), std::min(buf.size(), sizeof(note)));
  switch (note.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& change = note.sn_assoc_change;
      switch (change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
          onAssocUp(change.sac_outbound_streams, change.sac_inbound_streams);
          break;
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          // The error is an ABORT's cause code: 12 is a peer closing its
          // connection, 4 a peer out of resources.
          base::Debugf("sctp: association lost (state %u, error %u)", change.sac_state, change.sac_error);
          onAssocEnded(TransportState::kFailed);
          break;
        case SCTP_SHUTDOWN_COMP:
          onAssocEnded(TransportState::kClosed);
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      // The remote is shutting down: nothing more will come on any channel.
      onAssocEnded(TransportState::kClosed);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const size_t header = sizeof(struct sctp_stream_reset_event);
      size_t length = std::min<size_t>(note.sn_strreset_event.strreset_length, buf.size());
      std::vector<uint16_t> sids;
      for (size_t at = header; at + sizeof(uint16_t) <= length; at += sizeof(uint16_t)) {
        uint16_t sid;
        std::memcpy(&sid, buf.data() + at, sizeof(sid));
        sids.push_back(sid);
      }
      onStreamReset(note.sn_strreset_event.strreset_flags, sids);
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT:
      if (note.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        partial_.erase(static_cast<uint16_t>(note.sn_pdapi_event.pdapi_stream));
      }
      break;
    case SCTP_SEND_FAILED_EVENT:
      // Expected on partially reliable channels: SCTP gave a message up.
      base::Debugf("sctp: a message on stream %u was not delivered", note.sn_send_failed_event.ssfe_info.snd_sid);
      break;
    case SCTP_STREAM_CHANGE_EVENT: {
      std::lock_guard<std::mutex> lock(mu_);
      outStreams_ = note.sn_strchange_event.strchange_outstrms;
      break;
    }
    default:
      break;
  }
}

void SctpAssociation::onAssocUp(uint16_t outbound, uint16_t inbound) {
  std::vector<std::shared_ptr<DataChannel>> unusable;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_ || up_) return;
    up_ = true;
    outStreams_ = outbound;
    // Channels made before the association came up may have picked ids the
    // remote does not allow.
    for (auto& channel : table_.TakeFrom(outbound)) {
      channel->state_ = DataChannelState::kClosed;
      channel->closeDelivered_ = true;
      unusable.push_back(channel);
    }
    // Their queued OPEN messages go too.
    std::erase_if(sendQueue_, [&](const Outgoing& out) { return out.sid >= outbound; });
  }
  base::Debugf("sctp: association up, %u streams out, %u in", outbound, inbound);
  state_ = TransportState::kConnected;
  connected_.Raise();
  post([this] {
    SctpTransport::state_handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handler = stateHandler_;
    }
    if (handler) handler(TransportState::kConnected);
  });
  for (auto& channel : unusable) {
    post([channel] {
      channel->fireError(base::NewError("data channel stream id not available on this association"));
      channel->fireClose();
    });
  }
  flushSends();
}

void SctpAssociation::onAssocEnded(TransportState final) {
  std::vector<std::shared_ptr<DataChannel>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    for (auto& channel : table_.TakeFrom(0)) {
      channel->state_ = DataChannelState::kClosed;
      if (!channel->closeDelivered_) {
        channel->closeDelivered_ = true;
        closing.push_back(channel);
      }
    }
    for (auto& out : sendQueue_) {
      if (out.channel) out.channel->buffered_ -= out.accounted;
    }
    sendQueue_.clear();
    queuedBytes_ = 0;
    table_.ClearResets();
  }
  base::Debugf("sctp: association ended (%s)", TransportStateName(final));
  if (!closeStarted_.load()) state_ = final;
  assocDown_.Raise();
  done_.Raise();
  // A graceful close waits for this; not from inside the read.
  if (discardIncoming_.load()) onStrand([this] { finishClose(false); });
  post([this, closing, final] {
    for (auto& channel : closing) channel->fireClose();
    SctpTransport::state_handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handler = stateHandler_;
    }
    if (handler) handler(final);
  });
}

void SctpAssociation::handleMessage(uint16_t sid, uint32_t ppid, std::string data) {
  const PayloadInfo payload = ClassifyPpid(ppid);
  if (payload.kind == PayloadKind::kControl) {
    handleDcep(sid, data);
    return;
  }
  if (payload.kind == PayloadKind::kUnknown || payload.partial) {
    base::Debugf("sctp: dropped a message with payload protocol %u on stream %u", ppid, sid);
    return;
  }
  std::shared_ptr<DataChannel> channel;
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel = table_.Find(sid);
    if (!channel) {
      base::Debugf("sctp: dropped a message on stream %u, which has no channel", sid);
      return;
    }
    const DataChannelState state = channel->state_.load();
    if (state == DataChannelState::kClosing || state == DataChannelState::kClosed) {
      // Closed on our side: nobody reads it any more, so holding it for the
      // handlers would only let the remote fill our memory until it answers.
      base::Debugf("sctp: dropped a message on stream %u, whose channel is closing", sid);
      return;
    }
    if (channel->awaitingAck_) {
      // The remote answers our OPEN before it sends anything on the stream,
      // so a message here means the ACK is implied (it may have been sent
      // unordered after all).
      channel->awaitingAck_ = false;
      if (channel->state_ == DataChannelState::kConnecting) {
        channel->state_ = DataChannelState::kOpen;
        opened = true;
      }
    }
  }
  // Empty messages travel as one byte under their own PPID (RFC 8831 section 6.6).
  if (payload.empty) data.clear();
  const bool text = payload.kind == PayloadKind::kText;
  Delivery d;
  d.channel = std::move(channel);
  d.data = std::move(data);
  d.text = text;
  d.open = opened;
  deliveries_.push_back(std::move(d));
}

void SctpAssociation::handleDcep(uint16_t sid, const std::string& data) {
  auto parsed = ParseDcepMessage(data);
  std::unique_lock<std::mutex> lock(mu_);
  auto existing = table_.Find(sid);
  if (!parsed.ok()) {
    base::Debugf("sctp: bad data channel message on stream %u: %s", sid, parsed.error().Message().c_str());
    // A malformed OPEN on a free stream is refused by resetting it (RFC 8832 section 6).
    if (!existing) {
      requestResetLocked(sid);
      tryResetsLocked();
    }
    return;
  }
  if (parsed->type == kDcepAck) {
    if (!existing || !existing->awaitingAck_) return;
    auto channel = existing;
    channel->awaitingAck_ = false;
    if (channel->state_ != DataChannelState::kConnecting) return;
    channel->state_ = DataChannelState::kOpen;
    lock.unlock();
    post([channel] { channel->fireOpen(); });
    return;
  }

  const DataChannelOpen& open = parsed->open;
  // RFC 8832 section 6: an OPEN is accepted on an unused stream whose id has
  // the opener's parity (the remote's DTLS role); anything else is refused by
  // resetting the stream, without an ACK.
  const bool full = table_.Size() >= config_.maxDataChannels;
  if (existing || !StreamIdMatchesRole(sid, !config_.dtlsClient) || sid >= outStreams_ ||
      closing_ || ended_ || full) {
    if (full && !capLogged_) {
      // Once per association: a remote at the cap may keep retrying.
      capLogged_ = true;
      base::Logf("remote terminal p2p data channel refused reason=too_many_channels stream=%u open=%zu", sid,
                 table_.Size());
    }
    base::Debugf("sctp: refused a data channel on stream %u", sid);
    if (!existing && sid < outStreams_) {
      requestResetLocked(sid);
      tryResetsLocked();
    }
    return;
  }
  DataChannelInit init;
  init.ordered = open.Ordered();
  if (open.LimitedRetransmits()) {
    init.maxRetransmits = static_cast<uint16_t>(std::min<uint32_t>(open.reliabilityParameter, UINT16_MAX));
  } else if (open.LimitedLifetime()) {
    init.maxPacketLifeTimeMs = open.reliabilityParameter;
  }
  init.protocol = open.protocol;
  init.priority = open.priority;
  auto channel = std::make_shared<DataChannel>(open.label, init);
  (void)channel->bind(weak_from_this(), sid, DataChannelState::kOpen);  // a new channel binds
  addChannelLocked(channel);
  Outgoing ack;
  ack.channel = channel;
  ack.sid = sid;
  ack.ppid = kPpidDcep;
  ack.data = EncodeDataChannelAck();
  (void)queueLocked(std::move(ack), false);
  lock.unlock();
  base::Debugf("sctp: the remote opened data channel %u label=%s", sid, open.label.c_str());
  post([this, channel] {
    SctpTransport::data_channel_handler handler;
    {
      std::lock_guard<std::mutex> l(mu_);
      handler = dataChannelHandler_;
    }
    // Open before the handler sees it: an on_open set there (or later) runs
    // at once, so a consumer that keeps the channel for later still learns it.
    channel->fireOpen();
    if (handler) handler(channel);
  });
}

void SctpAssociation::onStreamReset(uint16_t flags, const std::vector<uint16_t>& sids) {
  std::vector<std::shared_ptr<DataChannel>> rejected;
  std::vector<std::shared_ptr<DataChannel>> drained;
  // A message cut short by the remote's reset will never be completed.
  if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
    for (uint16_t sid : sids) partial_.erase(sid);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      // The remote refused our reset: treat the outgoing side as done rather
      // than keep the channel half-closed for ever.
      for (uint16_t sid : sids) {
        auto channel = table_.Find(sid);
        if (!channel) continue;
        base::Debugf("sctp: the remote refused to reset stream %u", sid);
        channel->outgoingReset_ = true;
        channel->incomingReset_ = true;
        finalizeLocked(channel);
      }
    } else {
      for (uint16_t sid : sids) {
        auto channel = table_.Find(sid);
        if (!channel) continue;
        if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          channel->incomingReset_ = true;
          // RFC 8831 section 6.7: the remote closed; answer by resetting our side.
          if (channel->state_ == DataChannelState::kOpen || channel->state_ == DataChannelState::kConnecting) {
            // RFC 8832 section 6: a reset before the ACK means our OPEN was refused.
            if (channel->awaitingAck_) rejected.push_back(channel);
            channel->state_ = DataChannelState::kClosing;
          }
          // Nobody reads what we still hold for the channel. Sent, it would
          // keep the stream busy: SCTP refuses data on a stream whose reset
          // is pending, so it would block every send queued behind it.
          bool dropped = false;
          std::erase_if(sendQueue_, [&](const Outgoing& out) {
            if (out.sid != sid || (out.channel && out.channel != channel)) return false;
            queuedBytes_ -= out.accounted;
            channel->buffered_ -= out.accounted;
            dropped = dropped || out.accounted > 0;
            if (out.resetMarker) channel->resetRequested_ = false;  // requested below instead
            return true;
          });
          if (dropped) drained.push_back(channel);
          if (!channel->resetRequested_) {
            channel->resetRequested_ = true;
            requestResetLocked(sid);
          }
        }
        if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) channel->outgoingReset_ = true;
        if (channel->outgoingReset_ && channel->incomingReset_) finalizeLocked(channel);
      }
    }
    tryResetsLocked();
  }
  for (auto& channel : drained) channel->bufferedChanged();
  for (auto& channel : rejected) {
    post([channel] { channel->fireError(base::NewError("data channel refused by the remote")); });
  }
  // Closed channels were handed over by finalizeLocked through controlTasks_.
  {
    std::vector<Task> control;
    {
      std::lock_guard<std::mutex> lock(mu_);
      control.swap(controlTasks_);
    }
    for (auto& task : control) post(std::move(task));
  }
}

void SctpAssociation::finalizeLocked(const std::shared_ptr<DataChannel>& ref) {
  // `ref` may be the map's own entry: keep the channel alive across the erase.
  std::shared_ptr<DataChannel> channel = ref;
  table_.Erase(channel->sid());
  channel->state_ = DataChannelState::kClosed;
  if (channel->closeDelivered_) return;
  channel->closeDelivered_ = true;
  controlLocked([channel] { channel->fireClose(); });
}

void SctpAssociation::requestResetLocked(uint16_t sid) {
  table_.RequestReset(sid);
}

void SctpAssociation::tryResetsLocked() {
  const std::vector<uint16_t> resets = table_.PendingResets();
  if (resets.empty() || !up_ || ended_ || sock_ == nullptr) return;
  // SCTP takes the request of a stream with data still queued or unacknowledged,
  // but holds it back until that data is acknowledged, and then sends it only
  // if no other request is outstanding at that moment: otherwise it is dropped
  // without an error or an event, and the stream stays half-closed for good.
  // So it is asked only once nothing is in flight; SACKs wake the strand and
  // the retry timer covers the rest. (Our own sends take mu_, held here.)
  struct sctp_status status;
  std::memset(&status, 0, sizeof(status));
  socklen_t statusLen = sizeof(status);
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &statusLen) == 0 &&
      (status.sstat_penddata != 0 || status.sstat_unackdata != 0)) {
    return;
  }
  std::vector<char> buf(sizeof(struct sctp_reset_streams) + resets.size() * sizeof(uint16_t));
  auto* reset = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = static_cast<uint16_t>(resets.size());
  for (size_t i = 0; i < resets.size(); i++) reset->srs_stream_list[i] = resets[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size())) ==
      0) {
    table_.ClearResets();
    return;
  }
  int err = errno;
  // One reconfiguration request may be outstanding at a time (RFC 6525
  // section 5.1.1); the next stream reset event brings us back here.
  if (err == EALREADY || err == EBUSY || err == EAGAIN || err == EINPROGRESS) return;
  base::Debugf("sctp: resetting streams failed: %s", std::strerror(err));
  table_.ClearResets();
  for (uint16_t sid : resets) {
    if (auto channel = table_.Find(sid)) finalizeLocked(channel);
  }
}

void SctpAssociation::addChannelLocked(const std::shared_ptr<DataChannel>& channel) {
  table_.Add(channel);
}

base::Result<uint16_t> SctpAssociation::pickStreamIdLocked() const {
  return table_.PickStreamId(config_.dtlsClient, up_ ? outStreams_ : kSctpMaxStreams);
}

base::Result<std::shared_ptr<DataChannel>> SctpAssociation::CreateDataChannel(const std::string& label,
                                                                             DataChannelInit init,
                                                                             DataChannelHandlers handlers) {
  auto channel = std::make_shared<DataChannel>(label, std::move(init));
  channel->SetHandlers(std::move(handlers));
  if (auto err = BindDataChannel(channel)) return err;
  return channel;
}

base::Error SctpAssociation::BindDataChannel(const std::shared_ptr<DataChannel>& channel) {
  const DataChannelInit& init = channel->Init();
  if (init.maxRetransmits && init.maxPacketLifeTimeMs) {
    return base::NewError("data channel: maxRetransmits and maxPacketLifeTime are exclusive");
  }
  DataChannelOpen open;
  const uint8_t unordered = init.ordered ? 0x00 : 0x80;
  if (init.maxRetransmits) {
    open.channelType = static_cast<ChannelType>(0x01 | unordered);
    open.reliabilityParameter = *init.maxRetransmits;
  } else if (init.maxPacketLifeTimeMs) {
    open.channelType = static_cast<ChannelType>(0x02 | unordered);
    open.reliabilityParameter = *init.maxPacketLifeTimeMs;
  } else {
    open.channelType = static_cast<ChannelType>(unordered);
  }
  open.priority = init.priority;
  open.label = channel->Label();
  open.protocol = init.protocol;
  auto encoded = EncodeDataChannelOpen(open);
  if (!encoded.ok()) return encoded.error();

  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ || ended_ || closeStarted_.load()) return base::NewError("sctp: transport closed");
  if (table_.Size() >= config_.maxDataChannels) return base::NewError("sctp: too many data channels");
  auto sid = pickStreamIdLocked();
  if (!sid.ok()) return sid.error();
  if (!channel->bind(weak_from_this(), *sid, DataChannelState::kConnecting)) {
    return base::NewError("data channel is closed or bound already");
  }
  channel->awaitingAck_ = true;
  addChannelLocked(channel);
  // RFC 8832 section 6: the OPEN goes reliably and in order on the chosen
  // stream; it waits in the queue until the association is up.
  Outgoing out;
  out.channel = channel;
  out.sid = *sid;
  out.ppid = kPpidDcep;
  out.data = std::move(*encoded);
  if (auto err = queueLocked(std::move(out), false)) {
    table_.Erase(*sid);
    channel->awaitingAck_ = false;
    channel->unbind();  // its owner may still close it, as an unbound channel
    return err;
  }
  base::Debugf("sctp: opening data channel %u label=%s", *sid, channel->Label().c_str());
  return base::Error();
}

base::Error SctpAssociation::Send(const std::shared_ptr<DataChannel>& channel, std::string_view data, bool text) {
  const size_t limit = MaxMessageSize();
  if (data.size() > limit) {
    return base::NewError(
        base::Sprintf("data channel message of %zu bytes is larger than the %zu bytes allowed", data.size(), limit));
  }
  Outgoing out;
  out.channel = channel;
  out.sid = channel->sid();
  out.ppid = PpidFor(text, data.empty());
  // SCTP carries no empty messages: one byte stands in (RFC 8831 section 6.6).
  static constexpr char kEmptyStandIn[1] = {'\0'};
  const std::string_view payload = data.empty() ? std::string_view(kEmptyStandIn, 1) : data;
  out.unordered = !channel->init_.ordered;
  if (channel->init_.maxRetransmits) {
    out.prPolicy = SCTP_PR_SCTP_RTX;
    out.prValue = *channel->init_.maxRetransmits;
  } else if (channel->init_.maxPacketLifeTimeMs) {
    out.prPolicy = SCTP_PR_SCTP_TTL;
    out.prValue = *channel->init_.maxPacketLifeTimeMs;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Only open channels send; the opener is open once the ACK came, so its
  // messages never precede the OPEN out of order (RFC 8832 section 6).
  if (channel->state_ != DataChannelState::kOpen || ended_ || closing_) return errNotOpen();
  return queueLocked(std::move(out), true, payload);
}

base::Error SctpAssociation::queueLocked(Outgoing out, bool userData, std::string_view borrowed) {
  // `out` is this call's own: a view of its data stays valid until it is queued.
  const std::string_view payload = out.data.empty() ? borrowed : std::string_view(out.data);
  if (sendQueue_.empty() && up_ && !ended_) {
    int err = sendNowLocked(out, payload);
    if (err == 0) return {};
    if (err != EWOULDBLOCK && err != EAGAIN) return errnoError("send", err);
  }
  const size_t size = payload.size();
  if (userData) {
    if (queuedBytes_ + size > config_.maxBufferedAmount) {
      return base::NewError("data channel send buffer is full");
    }
    out.accounted = size;
    queuedBytes_ += size;
    out.channel->buffered_ += size;
  }
  // Only a message that has to wait is copied.
  if (out.data.empty()) out.data.assign(borrowed);
  sendQueue_.push_back(std::move(out));
  // SCTP's buffer may have drained meanwhile: let the I/O thread retry.
  if (up_) Wake();
  return {};
}

int SctpAssociation::sendNowLocked(const Outgoing& out, std::string_view payload) {
  struct sctp_sendv_spa spa;
  std::memset(&spa, 0, sizeof(spa));
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = out.sid;
  spa.sendv_sndinfo.snd_ppid = htonl(out.ppid);
  spa.sendv_sndinfo.snd_flags = out.unordered ? SCTP_UNORDERED : 0;
  if (out.prPolicy != SCTP_PR_SCTP_NONE) {
    // Partially reliable channels (RFC 8831 section 6.1, RFC 3758).
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = out.prPolicy;
    spa.sendv_prinfo.pr_value = out.prValue;
  }
  if (usrsctp_sendv(sock_, payload.data(), payload.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0) < 0) {
    return errno == 0 ? EIO : errno;
  }
  return 0;
}

void SctpAssociation::flushSends() {
  std::vector<std::pair<std::shared_ptr<DataChannel>, base::Error>> failures;
  std::vector<std::shared_ptr<DataChannel>> drained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!up_ || ended_) return;
    while (!sendQueue_.empty()) {
      Outgoing& out = sendQueue_.front();
      if (out.resetMarker) {
        requestResetLocked(out.sid);
        sendQueue_.pop_front();
        continue;
      }
      int err = sendNowLocked(out, out.data);
      if (err == EWOULDBLOCK || err == EAGAIN) break;
      // One report per channel: once the association is gone every queued
      // message fails alike, and a line for each would bury the cause.
      if (err != 0 && out.channel &&
          std::none_of(failures.begin(), failures.end(), [&](const auto& f) { return f.first == out.channel; })) {
        failures.emplace_back(out.channel, errnoError("send", err));
      }
      if (out.accounted > 0) {
        queuedBytes_ -= out.accounted;
        out.channel->buffered_ -= out.accounted;
        if (drained.empty() || drained.back() != out.channel) drained.push_back(out.channel);
      }
      sendQueue_.pop_front();
    }
    tryResetsLocked();
  }
  for (auto& channel : drained) channel->bufferedChanged();
  for (auto& failure : failures) {
    post([channel = failure.first, err = failure.second] { channel->fireError(err); });
  }
}

void SctpAssociation::CloseChannel(const std::shared_ptr<DataChannel>& channel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto state = channel->state_.load();
    if (state == DataChannelState::kClosing || state == DataChannelState::kClosed) return;
    if (table_.Find(channel->sid()) != channel) return;
    channel->state_ = DataChannelState::kClosing;
    if (!up_ || ended_ || closing_) {
      // Nothing to tell the remote.
      finalizeLocked(channel);
    } else {
      // RFC 8831 section 6.7: close by resetting our outgoing stream, after
      // whatever the channel already queued.
      channel->resetRequested_ = true;
      bool queued = std::any_of(sendQueue_.begin(), sendQueue_.end(),
                                [&](const Outgoing& out) { return out.sid == channel->sid(); });
      if (queued) {
        Outgoing marker;
        marker.sid = channel->sid();
        marker.resetMarker = true;
        sendQueue_.push_back(std::move(marker));
      } else {
        requestResetLocked(channel->sid());
        tryResetsLocked();
      }
    }
  }
  channel->closed_.Raise();
  channel->bufferedChanged();
  Wake();
}

void SctpAssociation::teardownSocket() {
  inputClosed_ = true;
  {
    std::lock_guard<std::mutex> lock(inboxMu_);
    inbox_.clear();
  }
  struct socket* sock;
  {
    // Other threads use the socket only under mu_, and not once closing_ is set.
    std::lock_guard<std::mutex> lock(mu_);
    sock = sock_;
    sock_ = nullptr;
  }
  if (sock != nullptr) {
    // Abort whatever is left: the association must be gone when Close returns.
    struct linger abortive;
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    usrsctp_close(sock);
  }
  if (token_ != nullptr) {
    usrsctp_deregister_address(token_);
    SctpRuntime::Get().Unregister(token_);
    token_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(outMu_);
  out_ = nullptr;
}

// Off the loop Close waits for the whole close, the last handlers included;
// on a loop thread, or inside one of this association's handlers, it starts
// it and returns (waiting there would hold up the very work it waits for).
void SctpAssociation::Close() {
  const bool mayWait = !base::Loop::Shared().RunsOnThisThread() && tlHandlersOf != this;
  if (!closeStarted_.exchange(true)) {
    // A Start under way finishes first; one after this refuses.
    std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
    onStrand([this] { beginClose(); });
  }
  if (mayWait) closeDone_.Wait();
}

void SctpAssociation::beginClose() {
  bool graceful;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    graceful = up_ && !ended_ && sock_ != nullptr;
  }
  // Over a lower transport that is gone no SHUTDOWN gets through: abort at once.
  graceful = graceful && ioReady_.load() && lower_.State() == TransportState::kConnected;
  if (!graceful || assocDown_.IsRaised()) {
    finishClose(false);
    return;
  }
  // SHUTDOWN goes once SCTP has delivered what it already holds; the strand
  // keeps reading (and dropping data) so that it sees the end, bounded in time.
  discardIncoming_ = true;
  usrsctp_shutdown(sock_, SHUT_WR);
  shutdownTimer_.expires_after(kShutdownTimeout);
  shutdownTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->finishClose(true);
  });
  pump();
}

void SctpAssociation::finishClose(bool timedOut) {
  if (finished_) return;
  finished_ = true;
  if (timedOut) base::Debugf("sctp: shutdown timed out, aborting");
  shutdownTimer_.cancel();
  resetTimer_.cancel();
  stopIo_ = true;
  teardownSocket();
  early_.clear();

  std::vector<std::shared_ptr<DataChannel>> remaining;
  std::vector<std::shared_ptr<DataChannel>> release;
  std::vector<Task> control;
  bool reportClosed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    release = table_.TakeEveryChannel();
    reportClosed = !ended_;
    ended_ = true;
    for (auto& channel : table_.TakeFrom(0)) {
      channel->state_ = DataChannelState::kClosed;
      if (!channel->closeDelivered_) {
        channel->closeDelivered_ = true;
        remaining.push_back(channel);
      }
    }
    for (auto& out : sendQueue_) {
      if (out.channel) out.channel->buffered_ -= out.accounted;
    }
    sendQueue_.clear();
    queuedBytes_ = 0;
    control.swap(controlTasks_);
  }
  // What was read before runs first, then the last events.
  for (auto& task : control) post(std::move(task));
  for (auto& channel : remaining) post([channel] { channel->fireClose(); });
  if (reportClosed) {
    post([this] {
      SctpTransport::state_handler handler;
      {
        std::lock_guard<std::mutex> l(mu_);
        handler = stateHandler_;
      }
      if (handler) handler(TransportState::kClosed);
    });
  }
  if (state_.load() != TransportState::kFailed) state_ = TransportState::kClosed;
  // A handler waiting for room in its consumer gives up on these.
  for (auto& channel : release) {
    channel->closed_.Raise();
    channel->bufferedChanged();
  }
  assocDown_.Raise();
  done_.Raise();
  // Nothing here uses the lower transport any more (its receive handler holds
  // this association only weakly).
  keepLower_.reset();
  deliver();
}

void SctpAssociation::endDelivery() {
  if (deliveryEnded_) return;
  deliveryEnded_ = true;
  // Handlers may hold the transport or channels; drop them to break cycles.
  SctpTransport::data_channel_handler dataChannelHandler;
  SctpTransport::state_handler stateHandler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dataChannelHandler.swap(dataChannelHandler_);
    stateHandler.swap(stateHandler_);
  }
  dataChannelHandler = nullptr;
  stateHandler = nullptr;
  closeDone_.Raise();
}

}  // namespace webrtc::transport
