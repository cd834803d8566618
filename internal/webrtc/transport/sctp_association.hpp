// The inside of SctpTransport: one usrsctp AF_CONN socket, the strand of the
// shared event loop its I/O and handlers run on, its send queue and its data
// channels (the process-wide usrsctp parts
// are in sctp_runtime, the channels by stream in sctp_channel_table). Internal
// to the transport library; usrsctp's own headers stay in the .cpp files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/steady_timer.hpp>

#include "internal/base/loop.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/webrtc/transport/data_channel.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"
#include "internal/webrtc/transport/sctp_channel_table.hpp"
#include "internal/webrtc/transport/sctp_transport.hpp"

struct socket;  // usrsctp's socket, opaque here

namespace webrtc::transport {

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
 public:
  // `keepLower`, when set, owns `lower`; it is let go once the socket is.
  SctpAssociation(PacketTransport& lower, SctpConfig config, std::shared_ptr<PacketTransport> keepLower = nullptr);
  ~SctpAssociation();

  void SetDataChannelHandler(SctpTransport::data_channel_handler handler);
  void SetStateHandler(SctpTransport::state_handler handler);
  base::Error Start();
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label, DataChannelInit init,
                                                               DataChannelHandlers handlers);
  base::Error BindDataChannel(const std::shared_ptr<DataChannel>& channel);
  void Close();

  TransportState State() const { return state_.load(); }
  base::Signal Connected() const { return connected_; }
  base::Signal Done() const { return done_; }
  base::Signal Closed() const { return closeDone_; }
  size_t MaxMessageSize() const;

  // For DataChannel.
  base::Error Send(const std::shared_ptr<DataChannel>& channel, std::string_view data, bool text);
  void CloseChannel(const std::shared_ptr<DataChannel>& channel);

  // For the usrsctp callbacks, which run wherever usrsctp is entered: on the
  // strand (input, reads, the close), on a sender's thread (with mu_ held), or
  // on the runtime's timer. usrsctp's locks may be held: neither may call back
  // into usrsctp, and both take only leaf locks.
  void OnOutput(const void* data, size_t length);
  void Wake();

 private:
  // A message (or a stream reset) waiting for room in SCTP's send buffer.
  struct Outgoing {
    std::shared_ptr<DataChannel> channel;  // null for a reset marker without a channel
    uint16_t sid = 0;
    uint32_t ppid = 0;
    std::string data;
    bool unordered = false;
    uint16_t prPolicy = 0;
    uint32_t prValue = 0;
    bool resetMarker = false;  // reset the outgoing stream once what precedes it is sent
    size_t accounted = 0;      // bytes counted in the buffered amounts
  };
  using Task = std::function<void()>;
  // What the handlers are given, in order: an event, or a message for a
  // channel (offered, and offered again after a "full" once resumed).
  struct Delivery {
    Task task;
    std::shared_ptr<DataChannel> channel;  // set for a message
    std::string data;
    bool text = false;
    bool open = false;  // the channel's on_open comes first
    bool taken = false;  // a blocking handler has had it
  };

  // Strand-only unless noted.
  void onPacket(std::string_view packet);  // any thread
  void feedInbox();
  void pump();
  bool readSocket();  // true: stopped for want of room for the handlers
  void handleNotification(const std::string& buf);
  void handleMessage(uint16_t sid, uint32_t ppid, std::string data);
  void handleDcep(uint16_t sid, const std::string& data);
  void onAssocUp(uint16_t outbound, uint16_t inbound);
  void onAssocEnded(TransportState final);
  void onStreamReset(uint16_t flags, const std::vector<uint16_t>& sids);
  void flushSends();
  void post(Task task);
  void takeControlTasks();
  void deliver();
  bool offerMessage(Delivery& d);  // false: held until resumed
  void resumeHeld(uint64_t hold, bool byClose);
  void armResetRetry();
  void beginClose();
  void finishClose(bool timedOut);
  void endDelivery();
  bool deliveryHasRoom() const;
  void teardownSocket();  // strand, or before the strand is used
  void runNow(const Task& task);
  template <class F>
  void onStrand(F&& f);  // any thread

  // The helpers below run with mu_ held.
  // Sends at once when nothing waits before it and SCTP has room; else
  // queues it. The message is out.data, or `borrowed` (still the caller's)
  // when that is empty, copied only if it has to wait.
  base::Error queueLocked(Outgoing out, bool userData, std::string_view borrowed = {});
  int sendNowLocked(const Outgoing& out, std::string_view payload);
  void requestResetLocked(uint16_t sid);
  void tryResetsLocked();
  void finalizeLocked(const std::shared_ptr<DataChannel>& channel);
  void controlLocked(Task task);
  base::Result<uint16_t> pickStreamIdLocked() const;
  void addChannelLocked(const std::shared_ptr<DataChannel>& channel);

  PacketTransport& lower_;
  std::shared_ptr<PacketTransport> keepLower_;  // strand-only once started
  const SctpConfig config_;

  std::atomic<TransportState> state_{TransportState::kNew};
  base::Signal connected_;
  base::Signal done_;
  base::Signal assocDown_;  // the association ended (shutdown complete, lost, aborted)
  base::Signal closeDone_;  // Close has run to its end, the last handlers included
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> discardIncoming_{false};  // Close is shutting down: read and drop
  std::atomic<bool> stopIo_{false};           // the socket is gone
  std::atomic<bool> ioReady_{false};          // Start has set the socket up: the strand may use it
  std::atomic<bool> pumpPosted_{false};       // a pump is on its way to the strand

  // Serialises Start and Close.
  std::mutex lifecycleMu_;
  bool started_ = false;
  struct socket* sock_ = nullptr;
  void* token_ = nullptr;  // our AF_CONN address for usrsctp and the key of the live registry

  // Packets from the lower transport on their way to the strand. Bounded:
  // beyond it they are dropped, as a network would, and SCTP retransmits.
  std::mutex inboxMu_;
  std::vector<std::string> inbox_;
  bool inboxPosted_ = false;
  std::atomic<bool> inputClosed_{false};

  // Leaf lock: taken inside usrsctp callbacks around the lower transport's Send.
  std::mutex outMu_;
  PacketTransport* out_ = nullptr;

  // Lock order: mu_, then usrsctp's own locks (sends, resets), then outMu_ and
  // the live registry (inside usrsctp's callbacks), then a channel's mu_ (a
  // channel is bound with both held).
  // Never held while a handler runs or a signal is raised.
  mutable std::mutex mu_;  // guards everything below
  bool up_ = false;  // the association is established
  bool ended_ = false;
  bool closing_ = false;
  bool capLogged_ = false;  // the channel cap's refusal line has been written
  uint16_t outStreams_ = 0;
  SctpChannelTable table_;
  std::deque<Outgoing> sendQueue_;
  size_t queuedBytes_ = 0;
  std::vector<Task> controlTasks_;   // for the handlers, from any thread, picked up by the strand
  SctpTransport::data_channel_handler dataChannelHandler_;
  SctpTransport::state_handler stateHandler_;

  // Strand-only state.
  base::Loop::Strand strand_;
  bool inputReady_ = false;         // our socket has connected: packets may go in
  std::vector<std::string> early_;  // packets that came before that, fed in after connect
  std::deque<Delivery> deliveries_;  // for the handlers; reading stops while it is full
  bool paused_ = false;             // the front message is held by its consumer
  uint64_t hold_ = 0;               // which hold a resume is for
  base::Signal heldClosed_;         // the held message's channel's Closed()
  uint64_t heldClosedSub_ = 0;
  bool finished_ = false;           // finishClose has run
  bool deliveryEnded_ = false;
  bool resetTimerArmed_ = false;
  boost::asio::steady_timer resetTimer_;
  boost::asio::steady_timer shutdownTimer_;
  struct Partial {
    std::string data;
    bool oversize = false;
  };
  std::map<uint16_t, Partial> partial_;  // messages being reassembled, by stream
  std::string notification_;
  std::vector<char> readBuf_;
};

}  // namespace webrtc::transport
