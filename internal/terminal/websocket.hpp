// The server side of WebSocket that the terminal needs and nothing more:
// upgrade detection, the accept key, the 101 reply, masked client frames in and
// unmasked server frames out. No fragmentation, extensions or subprotocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace terminal {

// "EOF": the stream ended cleanly before the first byte of a read.
extern const base::Error ErrEOF;
// "unexpected EOF": the stream ended in the middle of a read.
extern const base::Error ErrUnexpectedEOF;
// "use of closed network connection": the connection was closed on this side.
extern const base::Error ErrNetClosed;

// Opcodes the terminal reads or writes.
inline constexpr uint8_t kOpcodeContinuation = 0;
inline constexpr uint8_t kOpcodeText = 1;
inline constexpr uint8_t kOpcodeBinary = 2;
inline constexpr uint8_t kOpcodeClose = 8;
inline constexpr uint8_t kOpcodePing = 9;
inline constexpr uint8_t kOpcodePong = 10;

// Close codes the server sends (RFC 6455 section 7.4.1): 1011, the server
// could not serve the connection (no shell for it).
inline constexpr uint16_t kCloseInternalError = 1011;
// A control frame carries at most 125 bytes (RFC 6455 section 5.5); a close
// frame's first two are its code, the rest its reason.
inline constexpr size_t kMaxCloseReasonBytes = 123;

// Largest client payload accepted, that length included. Bigger frames are
// refused before anything of them beyond the length is read or allocated.
inline constexpr uint64_t kMaxClientFramePayload = 1 << 20;

// A source of bytes: Read returns at least one byte, or an error (ErrEOF at a clean end).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes: Write hands all of `data` to the transport in one call.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
  // All of `parts`, in order, in one call. Sockets override this with a
  // gathered write; the default joins the parts and calls Write once.
  virtual base::Error WriteGathered(std::span<const std::string_view> parts);
};

// A parsed HTTP request head, as the routes and the upgrade checks see it.
struct HTTPRequest {
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // decoded path without the query
  std::string RawQuery;  // after '?', still encoded
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string RemoteAddr;  // peer "host:port" ("[v6]:port" for IPv6)

  // The first value of a header (names compared ignoring letter case), or empty.
  std::string Header(std::string_view name) const;
  // Whether the header was sent at all.
  bool HasHeader(std::string_view name) const;
};

struct ClientFrame {
  uint8_t Opcode = 0;
  std::string Payload;
};

// True when Upgrade is websocket (whole value, any case), Connection holds the
// token upgrade and Sec-WebSocket-Version is 13; each from its first value.
bool isWebSocketRequest(const HTTPRequest& req);

// True when the comma-separated value holds `token` (items trimmed, any case).
bool headerContainsToken(std::string_view value, std::string_view token);

// The Sec-WebSocket-Accept value for a client key, taken exactly as received.
std::string acceptWebSocketKey(std::string_view key);

// Writes the 101 reply for `key` in one write.
base::Error writeHandshake(ByteWriter& w, std::string_view key);

// Reads one client frame and returns its opcode and unmasked payload. FIN is not
// examined; errors: reserved bits, missing mask, too large, or the reader's own
// (ErrEOF only before the frame's first byte, ErrUnexpectedEOF anywhere inside it).
base::Result<ClientFrame> readClientFrame(ByteReader& r);

// One server frame (FIN set, unmasked) in one write call.
base::Error writeServerFrame(ByteWriter& w, uint8_t opcode, std::string_view payload);
// One server frame whose payload is `parts` joined: header and parts go to
// the writer as one gathered write, so the payload is never copied into a frame.
base::Error writeServerFrameParts(ByteWriter& w, uint8_t opcode, std::span<const std::string_view> parts);
base::Error writeServerText(ByteWriter& w, std::string_view payload);
base::Error writeServerClose(ByteWriter& w);

// A close frame's payload: the code in network order, then `reason` cut to
// kMaxCloseReasonBytes at a character boundary (the reason must stay valid
// UTF-8, or the client fails the connection instead of reading it).
std::string closePayload(uint16_t code, std::string_view reason);

// The frame bytes writeServerFrame writes, for callers that batch or measure.
std::string encodeServerFrame(uint8_t opcode, std::string_view payload);

}  // namespace terminal
