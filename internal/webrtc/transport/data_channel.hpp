// One WebRTC data channel (RFC 8831) carried on one SCTP stream of an
// association run by SctpTransport, opened with the establishment protocol of
// RFC 8832.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"

namespace webrtc::transport {

class SctpAssociation;

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

// "connecting", "open", "closing", "closed" (the W3C names).
const char* DataChannelStateName(DataChannelState s);

// How a channel delivers; both ends use what the opener asked for (RFC 8832
// section 5.1). At most one of maxRetransmits and maxPacketLifeTimeMs is set.
struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint32_t> maxPacketLifeTimeMs;
  std::string protocol;
  uint16_t priority = 256;  // the "normal" level browsers send; not used for scheduling here
};

// What a consumer that never waits says to a message it is offered.
enum class MessageTaken {
  kTaken,  // it has the message (or dropped it on purpose)
  kFull,   // no room now: the message stays with the association
};

// Handlers run one at a time and in order, never on the network thread and
// never under a lock of the stack: on the association's strand of the shared
// event loop, except on_message (below) and an on_open set late (see
// DataChannel::SetHandlers). So all but on_message must not wait:
// while one does, it holds up a thread every association shares.
//
// A message goes to on_message_offer when it is set, else to on_message.
//
// on_message_offer never waits. It answers kFull, leaving `data` untouched,
// when its consumer has no room; it then calls `resume` (from any thread; a
// second call is harmless) when there is room again, or when it would drop the
// message after all, and is offered the same message anew. Until then
// the association reads nothing more from SCTP, so SCTP's receive window
// pushes back on the remote sender. A `resume` that never comes holds the
// channel's association back, but not its close.
//
// on_message may take as long as it likes, with the same back-pressure while
// it runs: it runs off the event loop, on a pool of two threads shared by every
// association (so one that waits for good holds up the others' on_message
// too). A handler that waits must give up once Closed() is raised, for
// example with base::Channel::Send(v, channel->Closed()); closing the
// transport waits for it.
struct DataChannelHandlers {
  using resume_fn = std::function<void()>;

  std::function<void()> on_open;
  std::function<void(std::string data, bool is_string)> on_message;
  std::function<MessageTaken(std::string& data, bool is_string, resume_fn resume)> on_message_offer;
  std::function<void()> on_close;
  std::function<void(base::Error)> on_error;
};

// A channel is made unbound (no association, no stream id) and bound to an
// association once: SctpTransport binds the ones it makes or the remote opens
// at once; a PeerConnection hands out one it binds once its association
// exists, so the application's handle is the same object throughout.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  DataChannel(std::string label, DataChannelInit init);
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // The SCTP stream the channel runs on; -1 before it is bound (and for good
  // when it was closed before that).
  int StreamId() const { return id_.load(); }
  const std::string& Label() const { return label_; }
  const DataChannelInit& Init() const { return init_; }
  const std::string& Protocol() const { return init_.protocol; }
  bool Ordered() const { return init_.ordered; }
  std::optional<uint16_t> MaxRetransmits() const { return init_.maxRetransmits; }
  std::optional<uint32_t> MaxPacketLifeTimeMs() const { return init_.maxPacketLifeTimeMs; }
  // Connecting until bound and acknowledged.
  DataChannelState ReadyState() const { return state_.load(); }

  // Replaces all handlers, or one of them (a message handler of either form
  // replaces the other form too). Safe from any thread; a handler that is not
  // set drops its event. An on_open set on a channel that is already open,
  // whose open no on_open has seen yet, runs once, at once, on the caller's
  // thread; so a consumer that sets its handlers late still sees the open.
  void SetHandlers(DataChannelHandlers handlers);
  void SetOnOpen(std::function<void()> fn);
  void SetOnMessage(std::function<void(std::string data, bool is_string)> fn);
  void SetOnMessageOffer(decltype(DataChannelHandlers::on_message_offer) fn);
  void SetOnClose(std::function<void()> fn);
  void SetOnError(std::function<void(base::Error)> fn);
  // A copy of the handlers set now.
  DataChannelHandlers Handlers() const;

  // One message each. Fails when the channel is not open (an unbound one is
  // not), the message is larger than the remote's a=max-message-size (or our
  // own limit), or the send buffer is full (see BufferedAmount). Empty
  // messages are allowed.
  base::Error SendText(std::string_view text);
  base::Error SendBinary(std::string_view data);

  // Closes both directions: our outgoing stream is reset, the remote answers by
  // resetting its own (RFC 8831 section 6.7); on_close follows on both ends.
  // A channel not bound yet closes at once, on_close running here, and is
  // never bound after that. Safe from any thread, any number of times.
  void Close();

  // Bytes accepted by SendText/SendBinary that SCTP has not taken yet (none
  // before the channel is bound).
  size_t BufferedAmount() const { return buffered_.load(); }
  // Waits until BufferedAmount() <= threshold. Fails with the context's error,
  // or when the channel closes first.
  base::Error WaitBufferedAmountAtMost(size_t threshold, const base::Context& ctx);
  // Never waits: a signal raised once BufferedAmount() <= threshold or the
  // channel closes (at once when either already holds). A caller that stops
  // waiting before it is raised hands it to ForgetBufferedAmountSignal, so the
  // entry does not linger until the buffer drains.
  base::Signal WhenBufferedAmountAtMost(size_t threshold);
  void ForgetBufferedAmountSignal(const base::Signal& signal);

  // Raised once the channel is open / as soon as it starts closing (locally,
  // remotely or with its association), before on_close runs: a handler
  // waiting on Closed() is not held up behind the events queued before on_close.
  base::Signal Opened() const { return opened_; }
  base::Signal Closed() const { return closed_; }

 private:
  friend class SctpAssociation;

  // Called by the association with its lock held; false when the channel was
  // closed or bound already.
  bool bind(std::weak_ptr<SctpAssociation> association, uint16_t sid, DataChannelState state);
  // Undoes a bind whose OPEN could not be queued (association's lock held).
  void unbind();
  // The stream id of a bound channel, for the association.
  uint16_t sid() const { return static_cast<uint16_t>(id_.load()); }

  // Handler side, called by the association (messages it hands over itself).
  // fireOpen raises Opened() and runs on_open unless it has run.
  void fireOpen();
  void fireClose();
  void fireError(base::Error err);
  void clearHandlers();
  // on_open when it is to run now (see SetHandlers); with mu_ held.
  std::function<void()> takeOpenLocked();
  // Wakes the waiters BufferedAmount has fallen to; called without the association's lock.
  void bufferedChanged();

  base::Error send(std::string_view data, bool text);

  const std::string label_;
  const DataChannelInit init_;

  std::atomic<int> id_{-1};  // set by bind (and undone only when the bind fails)
  // Written under the association's lock, or under mu_ by a Close before the bind.
  std::atomic<DataChannelState> state_{DataChannelState::kConnecting};
  std::atomic<size_t> buffered_{0};      // written under the association's lock
  base::Signal opened_;
  base::Signal closed_;

  // Association-owned bookkeeping, guarded by the association's lock.
  bool awaitingAck_ = false;       // we sent DATA_CHANNEL_OPEN, no ACK yet
  bool resetRequested_ = false;    // our outgoing stream reset is queued or sent
  bool outgoingReset_ = false;     // our outgoing stream has been reset
  bool incomingReset_ = false;     // the remote reset its outgoing stream
  bool closeDelivered_ = false;    // on_close has been queued

  // Lock order: the association's lock, then this one. Never held while a
  // handler runs or a signal is raised.
  mutable std::mutex mu_;  // guards everything below
  std::weak_ptr<SctpAssociation> association_;  // empty until bound
  bool closedUnbound_ = false;  // Close came first: never bound
  bool openDelivered_ = false;  // on_open has run (or is running)
  DataChannelHandlers handlers_;
  struct Waiter {
    size_t threshold;
    base::Signal ready;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace webrtc::transport
