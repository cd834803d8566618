// The inside of SctpTransport: one usrsctp AF_CONN socket, its I/O and delivery
// threads, its send queue and its data channels (the process-wide usrsctp parts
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/channel.hpp"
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
  SctpAssociation(PacketTransport& lower, SctpConfig config);
  ~SctpAssociation();

  void SetDataChannelHandler(SctpTransport::data_channel_handler handler);
  void SetStateHandler(SctpTransport::state_handler handler);
  base::Error Start();
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label, DataChannelInit init,
                                                               DataChannelHandlers handlers);
  void Close();

  TransportState State() const { return state_.load(); }
  base::Signal Connected() const { return connected_; }
  base::Signal Done() const { return done_; }
  size_t MaxMessageSize() const;

  // For DataChannel.
  base::Error Send(const std::shared_ptr<DataChannel>& channel, std::string_view data, bool text);
  void CloseChannel(const std::shared_ptr<DataChannel>& channel);

  // For the usrsctp callbacks (any thread, usrsctp's locks may be held: neither
  // may call back into usrsctp).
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

  void onPacket(std::string_view packet);
  void ioLoop();
  void deliveryLoop();
  void pump();
  void readSocket();
  void handleNotification(const std::string& buf);
  void handleMessage(uint16_t sid, uint32_t ppid, std::string data);
  void handleDcep(uint16_t sid, const std::string& data);
  void onAssocUp(uint16_t outbound, uint16_t inbound);
  void onAssocEnded(TransportState final);
  void onStreamReset(uint16_t flags, const std::vector<uint16_t>& sids);
  void flushSends();
  void post(Task task);  // I/O thread only
  bool deliveryHasRoom() const;
  void teardownSocket();
  void closeLocked();  // with lifecycleMu_ held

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
  const SctpConfig config_;

  std::atomic<TransportState> state_{TransportState::kNew};
  base::Signal connected_;
  base::Signal done_;
  base::Signal assocDown_;  // the association ended (shutdown complete, lost, aborted)
  base::Signal closeDone_;
  base::Signal deliveryDone_;  // the delivery thread has run its last handler (or never started)
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> discardIncoming_{false};  // Close is shutting down: read and drop
  std::atomic<bool> stopIo_{false};           // Close is done with the I/O thread
  std::atomic<bool> readBlocked_{false};      // the I/O thread waits for delivery room
  std::atomic<std::thread::id> deliveryThreadId_{};

  // Serialises Start and Close.
  std::mutex lifecycleMu_;
  bool started_ = false;
  struct socket* sock_ = nullptr;
  void* token_ = nullptr;  // our AF_CONN address for usrsctp and the key of the live registry

  // Held shared while a packet is fed to usrsctp, unique to change the flags.
  std::shared_mutex inputMu_;
  bool inputReady_ = false;  // our socket has connected: packets may go in
  bool inputClosed_ = false;
  std::vector<std::string> early_;  // packets that came before that, fed in after connect

  // Leaf lock: taken inside usrsctp callbacks around the lower transport's Send.
  std::mutex outMu_;
  PacketTransport* out_ = nullptr;

  // Lock order: mu_, then usrsctp's own locks (sends, resets), then outMu_ and
  // the live registry (inside usrsctp's callbacks), then a channel's mu_.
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
  std::vector<Task> controlTasks_;   // for the delivery thread, from any thread, via the I/O thread
  std::vector<Task> finalTasks_;     // run by the delivery thread after its queue closed
  SctpTransport::data_channel_handler dataChannelHandler_;
  SctpTransport::state_handler stateHandler_;

  // I/O-thread-only state.
  std::deque<Task> backlog_;  // tasks waiting for delivery room; reading waits for it to empty
  struct Partial {
    std::string data;
    bool oversize = false;
  };
  std::map<uint16_t, Partial> partial_;  // messages being reassembled, by stream
  std::string notification_;
  std::vector<char> readBuf_;

  base::Channel<char> ioWake_{1};  // a token means "look at the socket again"
  base::Channel<Task> delivery_;
  std::thread ioThread_;
  std::thread deliveryThread_;
};

}  // namespace webrtc::transport
