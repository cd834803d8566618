// SCTP over DTLS (RFC 8261) for WebRTC data channels (RFC 8831): one SCTP
// association, run by usrsctp, over a packet transport (the DTLS transport in
// production, an in-memory link in tests), and the data channels on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/webrtc/transport/dcep.hpp"
#include "internal/webrtc/sdp/sdp.hpp"
#include "internal/webrtc/transport/data_channel.hpp"
#include "internal/webrtc/transport/packet_transport.hpp"

namespace webrtc::transport {

// Largest SCTP packet handed to the lower transport: the DTLS record of a
// 1200-byte datagram less its 37 bytes of header, nonce and tag.
inline constexpr size_t kSctpDefaultMaxPacketSize = 1200 - 37;

// Largest message we send whatever the remote allows: it must fit our SCTP
// send buffer whole, and matches what we accept ourselves.
inline constexpr size_t kSctpMaxSendMessageSize = sdp::kLocalMaxMessageSize;

// Bytes of messages the channels may queue beyond what SCTP's send buffer
// holds, for the whole association; a send past it fails.
inline constexpr size_t kSctpDefaultMaxBufferedAmount = 4 * 1024 * 1024;

// Channels one association keeps at a time, open or closing, from either
// side. A channel costs its label and protocol (up to 64 KiB each, chosen by
// whoever opened it) and its bookkeeping until both directions are reset, and
// a remote that never answers our reset keeps a closing channel for as long
// as the association lives; without a cap a peer could hold hundreds. The
// terminal needs one channel, tests and tools a few; an OPEN beyond the cap is
// refused with a stream reset like any other refused OPEN, and CreateDataChannel
// fails.
inline constexpr size_t kSctpDefaultMaxDataChannels = 16;

struct SctpConfig {
  uint16_t localPort = sdp::kDefaultSctpPort;   // our a=sctp-port
  uint16_t remotePort = sdp::kDefaultSctpPort;  // the remote's a=sctp-port
  // The remote's a=max-message-size; 0 means it states no limit (RFC 8841 section 6).
  uint64_t remoteMaxMessageSize = sdp::kDefaultMaxMessageSize;
  // Our DTLS role picks the parity of the stream ids we open (RFC 8832 section 6).
  bool dtlsClient = true;
  size_t maxPacketSize = kSctpDefaultMaxPacketSize;
  size_t maxBufferedAmount = kSctpDefaultMaxBufferedAmount;
  size_t maxDataChannels = kSctpDefaultMaxDataChannels;
};

// One SCTP association and its data channels.
//
// Threads: none of its own. The lower transport's receive thread only hands
// packets over (it is never held up by a consumer); feeding them to SCTP,
// reading from SCTP (only while the handlers keep up), flushing queued sends
// and running the handlers happen on a strand of the shared event loop, one
// at a time. A message handler that may wait (on_message) runs on a small pool
// shared by every association instead. SCTP's timers are driven from the
// shared event loop while any association exists.
class SctpTransport {
 public:
  using data_channel_handler = std::function<void(std::shared_ptr<DataChannel>)>;
  using state_handler = std::function<void(TransportState)>;

  // `lower` must outlive the close (the destructor closes; see Close).
  SctpTransport(PacketTransport& lower, SctpConfig config);
  // Holds `lower` until the close has run to its end, wherever it was closed.
  SctpTransport(std::shared_ptr<PacketTransport> lower, SctpConfig config);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Set before Start. The data channel handler receives each channel the
  // remote opens, already open, before any of its messages: set the channel's
  // handlers inside it. The state handler sees connecting, connected, and then
  // closed (shutdown or Close) or failed (association lost).
  void SetDataChannelHandler(data_channel_handler handler);
  void SetStateHandler(state_handler handler);

  // Takes over the lower transport's receive handler and connects; both ends
  // do, as WebRTC does (simultaneous open). Call once the lower transport is
  // connected.
  base::Error Start();

  // Opens a channel from our side; it turns open when the remote acknowledges
  // it. Channels created before the association is up are opened once it is.
  // The handlers are in place before anything can arrive on the channel.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label, DataChannelInit init = {},
                                                               DataChannelHandlers handlers = {});
  // Opens `channel`, made unbound, from our side, as CreateDataChannel does; it
  // keeps the handlers it has. Fails when it was closed or bound already.
  base::Error BindDataChannel(const std::shared_ptr<DataChannel>& channel);

  // Shuts the association down (gracefully when it is up, bounded in time),
  // closes every channel (on_close runs for each) and lets go of the lower
  // transport. Safe from any thread, a handler included, any number of times.
  // Off the event loop it returns once all that is done and the last handlers
  // have returned. On a loop thread, or inside one of this transport's
  // handlers, it only starts it (waiting there would hold up the work it
  // waits for); `lower` must then stay until Closed() is raised.
  void Close();

  TransportState State() const;
  // Raised when the association is up / when it has ended (closed or failed).
  base::Signal Connected() const;
  base::Signal Done() const;
  // Raised once a Close has run to its end: the lower transport is no longer
  // used and the last handlers have returned.
  base::Signal Closed() const;

  // The largest message a channel may send now.
  size_t MaxMessageSize() const;

 private:
  std::shared_ptr<SctpAssociation> association_;
};

}  // namespace webrtc::transport
