#include "internal/terminal/websocket.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "internal/base/env.hpp"

namespace terminal {

const base::Error ErrEOF = base::NewError("EOF");
const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
const base::Error ErrNetClosed = base::NewError("use of closed network connection");

namespace {

// Set up before main, and so before anything else here uses OpenSSL, without
// its exit-time cleanup: threads nobody joins (the event loop's, pool threads
// ending for want of work) may still end after it, and a thread's per-thread
// state (its error queue) is then dropped unfreed or freed during the cleanup.
const bool kOpenSSLWithoutExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// RFC 6455 section 1.3: the GUID appended to the client's key.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Fills `buf` completely. A clean end is ErrEOF only at the very start of a
// frame (`frameStart`); anywhere else the frame was cut short, which is
// ErrUnexpectedEOF. Other errors pass through unchanged.
base::Error readFull(ByteReader& r, char* buf, size_t n, bool frameStart) {
  size_t got = 0;
  while (got < n) {
    auto res = r.Read(buf + got, n - got);
    if (!res) {
      if (res.error() == ErrEOF && (got > 0 || !frameStart)) return ErrUnexpectedEOF;
      return res.error();
    }
    got += *res;
  }
  return base::Error();
}

}  // namespace

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return std::string();
}

bool HTTPRequest::HasHeader(std::string_view name) const {
  for (const auto& kv : Headers) {
    if (equalFold(kv.first, name)) return true;
  }
  return false;
}

bool headerContainsToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (equalFold(base::TrimSpace(item), token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool isWebSocketRequest(const HTTPRequest& req) {
  return equalFold(req.Header("Upgrade"), "websocket") && headerContainsToken(req.Header("Connection"), "upgrade") &&
         req.Header("Sec-WebSocket-Version") == "13";
}

std::string acceptWebSocketKey(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGUID);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 of 20 bytes is 28 characters; EVP_EncodeBlock adds the final NUL.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

base::Error writeHandshake(ByteWriter& w, std::string_view key) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply += acceptWebSocketKey(key);
  reply += "\r\n\r\n";
  return w.Write(reply);
}

base::Result<ClientFrame> readClientFrame(ByteReader& r) {
  unsigned char head[2];
  if (base::Error err = readFull(r, reinterpret_cast<char*>(head), sizeof head, true)) return err;
  if (head[0] & 0x70) return base::NewError("reserved websocket bits are unsupported");
  if (!(head[1] & 0x80)) return base::NewError("client websocket frame must be masked");

  uint64_t length = head[1] & 0x7f;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    size_t n = length == 126 ? 2 : 8;
    if (base::Error err = readFull(r, reinterpret_cast<char*>(ext), n, false)) return err;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  // Checked before the masking key so that a huge declaration costs nothing.
  if (length > kMaxClientFramePayload) {
    return base::NewError("websocket frame too large: " + std::to_string(length));
  }

  unsigned char mask[4];
  if (base::Error err = readFull(r, reinterpret_cast<char*>(mask), sizeof mask, false)) return err;
  ClientFrame frame;
  frame.Opcode = head[0] & 0x0f;
  if (length > 0) {
    frame.Payload.resize(static_cast<size_t>(length));
    if (base::Error err = readFull(r, frame.Payload.data(), frame.Payload.size(), false)) return err;
    for (size_t i = 0; i < frame.Payload.size(); ++i) {
      frame.Payload[i] = static_cast<char>(static_cast<unsigned char>(frame.Payload[i]) ^ mask[i % 4]);
    }
  }
  return frame;
}

namespace {

// The largest server frame header: two bytes and a 64-bit length.
constexpr size_t kMaxServerHeader = 10;

// Writes the header of an unmasked server frame into `out` and returns its size.
size_t serverFrameHeader(uint8_t opcode, uint64_t n, char (&out)[kMaxServerHeader]) {
  out[0] = static_cast<char>(0x80 | (opcode & 0x0f));
  if (n < 126) {
    out[1] = static_cast<char>(n);
    return 2;
  }
  if (n <= 0xffff) {
    out[1] = static_cast<char>(126);
    out[2] = static_cast<char>((n >> 8) & 0xff);
    out[3] = static_cast<char>(n & 0xff);
    return 4;
  }
  out[1] = static_cast<char>(127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
  return 10;
}

}  // namespace

base::Error ByteWriter::WriteGathered(std::span<const std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  std::string joined;
  joined.reserve(total);
  for (std::string_view p : parts) joined.append(p);
  return Write(joined);
}

std::string encodeServerFrame(uint8_t opcode, std::string_view payload) {
  char header[kMaxServerHeader];
  size_t h = serverFrameHeader(opcode, payload.size(), header);
  std::string frame;
  frame.reserve(h + payload.size());
  frame.append(header, h);
  frame.append(payload);
  return frame;
}

base::Error writeServerFrameParts(ByteWriter& w, uint8_t opcode, std::span<const std::string_view> parts) {
  // An output message is five parts; longer lists take the heap.
  constexpr size_t kInline = 8;
  uint64_t total = 0;
  for (std::string_view p : parts) total += p.size();
  char header[kMaxServerHeader];
  const std::string_view head(header, serverFrameHeader(opcode, total, header));
  if (parts.size() < kInline) {
    std::array<std::string_view, kInline> all;
    all[0] = head;
    size_t k = 1;
    for (std::string_view p : parts) {
      if (!p.empty()) all[k++] = p;
    }
    return w.WriteGathered(std::span<const std::string_view>(all.data(), k));
  }
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 1);
  all.push_back(head);
  for (std::string_view p : parts) {
    if (!p.empty()) all.push_back(p);
  }
  return w.WriteGathered(all);
}

base::Error writeServerFrame(ByteWriter& w, uint8_t opcode, std::string_view payload) {
  return writeServerFrameParts(w, opcode, std::span<const std::string_view>(&payload, 1));
}

base::Error writeServerText(ByteWriter& w, std::string_view payload) { return writeServerFrame(w, kOpcodeText, payload); }

base::Error writeServerClose(ByteWriter& w) { return writeServerFrame(w, kOpcodeClose, std::string_view()); }

std::string closePayload(uint16_t code, std::string_view reason) {
  size_t n = std::min(reason.size(), kMaxCloseReasonBytes);
  // Back over continuation bytes to the start of the character that was cut.
  if (n < reason.size()) {
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) n--;
  }
  std::string out;
  out.reserve(2 + n);
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason.substr(0, n));
  return out;
}

}  // namespace terminal
