#include "internal/terminal/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace terminal {
namespace {

// Hands out its bytes at most `step` at a time, then ErrEOF (or `tailError`).
class ScriptReader : public ByteReader {
 public:
  explicit ScriptReader(std::string data, size_t step = 1 << 30, base::Error tailError = ErrEOF)
      : data_(std::move(data)), step_(step), tail_(std::move(tailError)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return tail_;
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  base::Error tail_;
  size_t pos_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  base::Error Write(std::string_view data) override {
    ++calls;
    out.append(data);
    return base::Error();
  }
  std::string out;
  int calls = 0;
};

const unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// A client frame: byte 0, then the length in the chosen form with the mask bit,
// the masking key and the masked payload.
std::string clientFrame(unsigned char b0, std::string_view payload, int lengthForm = 0, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(b0));
  unsigned char maskBit = masked ? 0x80 : 0;
  uint64_t n = payload.size();
  if (lengthForm == 0) lengthForm = n < 126 ? 7 : (n <= 0xffff ? 16 : 64);
  if (lengthForm == 7) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (lengthForm == 16) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
  }
  if (masked) {
    f.append(reinterpret_cast<const char*>(kMask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  } else {
    f.append(payload);
  }
  return f;
}

// A frame head that declares `length` in the 64-bit form, with nothing after it.
std::string head64(uint64_t length, unsigned char b0 = 0x81) {
  std::string f;
  f.push_back(static_cast<char>(b0));
  f.push_back(static_cast<char>(0x80 | 127));
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((length >> s) & 0xff));
  return f;
}

TEST(ReadClientFrame, Table) {
  const std::string oneMiB(kMaxClientFramePayload, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<uint8_t> opcode;   // set: success with this opcode
    std::string payload;             // on success
    std::string error;               // on failure, the exact text
    std::optional<size_t> consumed;  // bytes read when it returned
  };
  const std::vector<Case> cases = {
      {"text", clientFrame(0x81, "hello"), 1, "hello", "", std::nullopt},
      {"fin clear taken whole", clientFrame(0x01, "part"), 1, "part", "", std::nullopt},
      {"continuation returned as opcode 0", clientFrame(0x80, "more"), 0, "more", "", std::nullopt},
      {"binary", clientFrame(0x82, std::string("\0\1\2", 3)), 2, std::string("\0\1\2", 3), "", std::nullopt},
      {"16-bit form for 5 bytes", clientFrame(0x81, "hello", 16), 1, "hello", "", std::nullopt},
      {"64-bit form for 3 bytes", clientFrame(0x81, "abc", 64), 1, "abc", "", std::nullopt},
      {"empty payload reads its mask", clientFrame(0x89, ""), 9, "", "", 6},
      {"125 bytes", clientFrame(0x81, std::string(125, 'a')), 1, std::string(125, 'a'), "", std::nullopt},
      {"65536 bytes", clientFrame(0x81, std::string(65536, 'b')), 1, std::string(65536, 'b'), "", std::nullopt},
      {"exactly 1 MiB", clientFrame(0x81, oneMiB), 1, oneMiB, "", std::nullopt},
      {"one byte over 1 MiB stops before the mask", head64(kMaxClientFramePayload + 1) + "MASKpayload", std::nullopt,
       "", "websocket frame too large: 1048577", 10},
      {"top bit set prints unsigned", head64(0x8000000000000000ull), std::nullopt, "",
       "websocket frame too large: 9223372036854775808", 10},
      {"all ones", head64(~0ull), std::nullopt, "", "websocket frame too large: 18446744073709551615", 10},
      {"rsv1", clientFrame(0xC1, "x"), std::nullopt, "", "reserved websocket bits are unsupported", 2},
      {"rsv3", clientFrame(0x91, "x"), std::nullopt, "", "reserved websocket bits are unsupported", 2},
      {"rsv1 and unmasked: reserved first", clientFrame(0xC1, "x", 0, false), std::nullopt, "",
       "reserved websocket bits are unsupported", 2},
      {"unmasked close", clientFrame(0x88, "", 0, false), std::nullopt, "", "client websocket frame must be masked",
       2},
      {"clean end before the frame", "", std::nullopt, "", "EOF", 0},
      {"end after one head byte", std::string("\x81", 1), std::nullopt, "", "unexpected EOF", 1},
      {"end inside the 16-bit length", std::string("\x81\xfe\x00", 3), std::nullopt, "", "unexpected EOF", 3},
      {"end before the 64-bit length", std::string("\x81\xff", 2), std::nullopt, "", "unexpected EOF", 2},
      {"end between head and mask", clientFrame(0x81, "hello").substr(0, 2), std::nullopt, "", "unexpected EOF", 2},
      {"end inside the mask", clientFrame(0x81, "hello").substr(0, 4), std::nullopt, "", "unexpected EOF", 4},
      {"end inside the payload", clientFrame(0x81, "hello").substr(0, 8), std::nullopt, "", "unexpected EOF", 8},
  };
  for (size_t step : {size_t(1) << 30, size_t(1), size_t(3)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " step=" + std::to_string(step));
      ScriptReader r(c.bytes, step);
      auto frame = readClientFrame(r);
      if (c.opcode) {
        ASSERT_TRUE(frame.ok()) << frame.error().Message();
        EXPECT_EQ(frame->Opcode, *c.opcode);
        EXPECT_TRUE(frame->Payload == c.payload);
      } else {
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().Message(), c.error);
      }
      if (c.consumed) {
        EXPECT_EQ(r.consumed(), *c.consumed);
      }
    }
  }
}

TEST(ReadClientFrame, EndOfInputKindsAreTheFixedErrors) {
  ScriptReader clean("");
  EXPECT_TRUE(readClientFrame(clean).error() == ErrEOF);
  ScriptReader torn(clientFrame(0x81, "abc").substr(0, 5));
  EXPECT_TRUE(readClientFrame(torn).error() == ErrUnexpectedEOF);
  // Another transport error passes through unchanged, also inside a frame.
  base::Error reset = base::NewError("connection reset by peer");
  ScriptReader failing(clientFrame(0x81, "abc").substr(0, 3), 1 << 30, reset);
  EXPECT_TRUE(readClientFrame(failing).error() == reset);
}

TEST(ReadClientFrame, ConsecutiveFramesFromOneReader) {
  ScriptReader r(clientFrame(0x81, "one") + clientFrame(0x89, "p") + clientFrame(0x88, ""), 2);
  auto a = readClientFrame(r);
  auto b = readClientFrame(r);
  auto c = readClientFrame(r);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->Payload, "one");
  EXPECT_EQ(b->Opcode, 9);
  EXPECT_EQ(c->Opcode, 8);
  EXPECT_TRUE(readClientFrame(r).error() == ErrEOF);
}

TEST(WriteServerFrame, LengthForms) {
  struct Case {
    size_t length;
    std::string head;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, std::string("\x81\x7d", 2)},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, std::string("\x81\x7e\xff\xff", 4)},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    StringWriter w;
    std::string payload(c.length, 'z');
    ASSERT_FALSE(writeServerText(w, payload));
    EXPECT_EQ(w.calls, 1) << c.length;
    ASSERT_EQ(w.out.size(), c.head.size() + c.length);
    EXPECT_EQ(w.out.substr(0, c.head.size()), c.head) << c.length;
    EXPECT_EQ(w.out.substr(c.head.size()), payload);
  }
  StringWriter close;
  ASSERT_FALSE(writeServerClose(close));
  EXPECT_EQ(close.out, std::string("\x88\x00", 2));
  StringWriter pong;
  ASSERT_FALSE(writeServerFrame(pong, kOpcodePong, "abc"));
  EXPECT_EQ(pong.out, std::string("\x8a\x03" "abc", 5));
  // Only the opcode's low four bits reach the wire.
  StringWriter odd;
  ASSERT_FALSE(writeServerFrame(odd, 0xf9, ""));
  EXPECT_EQ(odd.out, std::string("\x89\x00", 2));
}

// A close reason fits the 125 bytes of a control frame after its code, and a
// cut never splits a character (a client fails the connection on a reason
// that is not UTF-8, and would never read it).
TEST(ClosePayload, CodeThenReasonCutAtACharacter) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "too many shells", "too many shells"},
      {"exactly the limit", std::string(123, 'a'), std::string(123, 'a')},
      {"one past", std::string(124, 'a'), std::string(123, 'a')},
      {"character ends at the limit", std::string(120, 'a') + euro + "b", std::string(120, 'a') + euro},
      {"character across the limit", std::string(121, 'a') + euro, std::string(121, 'a')},
      {"character from the last byte", std::string(122, 'a') + euro, std::string(122, 'a')},
  };
  for (const Case& c : cases) {
    const std::string got = closePayload(kCloseInternalError, c.reason);
    ASSERT_GE(got.size(), 2u) << c.name;
    EXPECT_EQ(got.substr(0, 2), std::string("\x03\xf3", 2)) << c.name;  // 1011
    EXPECT_EQ(got.substr(2), c.want) << c.name;
    EXPECT_LE(got.size(), 125u) << c.name;
  }
}

// Records the parts of each gathered write as the writer received them.
class GatherWriter : public ByteWriter {
 public:
  base::Error Write(std::string_view) override {
    ++plainWrites;
    return base::Error();
  }
  base::Error WriteGathered(std::span<const std::string_view> parts) override {
    calls.emplace_back(parts.begin(), parts.end());  // where each part lay
    std::string bytes;
    for (std::string_view p : parts) bytes.append(p);
    written.push_back(std::move(bytes));
    return base::Error();
  }
  std::vector<std::vector<std::string_view>> calls;
  std::vector<std::string> written;
  int plainWrites = 0;
};

// A frame from pieces is one gathered write: the header, then the caller's own
// buffers (not copies), with the length forms chosen from the pieces' total.
TEST(WriteServerFrame, PartsGoOutAsOneGatheredWriteOfTheCallersBuffers) {
  struct Case {
    std::vector<size_t> sizes;
    std::string head;
  };
  const Case cases[] = {
      {{25, 0, 100}, std::string("\x81\x7d", 2)},
      {{25, 1, 100}, std::string("\x81\x7e\x00\x7e", 4)},
      {{65535}, std::string("\x81\x7e\xff\xff", 4)},
      {{30000, 5, 30000, 5, 5526}, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {{}, std::string("\x81\x00", 2)},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::string("\x81\x0a", 2)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> buffers;
    std::string want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      buffers.emplace_back(c.sizes[i], static_cast<char>('a' + i));
      want += buffers.back();
    }
    std::vector<std::string_view> parts(buffers.begin(), buffers.end());
    GatherWriter w;
    ASSERT_FALSE(writeServerFrameParts(w, kOpcodeText, parts));
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.plainWrites, 0);
    EXPECT_TRUE(w.written[0] == c.head + want) << want.size();
    // Every non-empty buffer is handed over where it lies.
    size_t k = 1;
    for (const std::string& b : buffers) {
      if (b.empty()) continue;
      ASSERT_LT(k, w.calls[0].size());
      EXPECT_EQ(w.calls[0][k].data(), b.data());
      EXPECT_EQ(w.calls[0][k].size(), b.size());
      ++k;
    }
    EXPECT_EQ(k, w.calls[0].size());
  }
  // A one-payload frame takes the same road, and a writer without a gathered
  // write of its own still gets the whole frame in one Write call.
  GatherWriter one;
  std::string payload(300, 'p');
  ASSERT_FALSE(writeServerText(one, payload));
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.calls[0].back().data(), payload.data());
  StringWriter plain;
  std::string_view pieces[] = {"ab", "", "cd"};
  ASSERT_FALSE(writeServerFrameParts(plain, kOpcodeText, pieces));
  EXPECT_EQ(plain.calls, 1);
  EXPECT_EQ(plain.out, std::string("\x81\x04"
                                   "abcd",
                                   6));
}

TEST(Handshake, AcceptKeyAndReply) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(acceptWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is used as received, not decoded or trimmed.
  EXPECT_NE(acceptWebSocketKey(" dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  StringWriter w;
  ASSERT_FALSE(writeHandshake(w, "dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.out,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(UpgradeDetection, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const Case cases[] = {
      {H{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}}, true},
      {H{{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}, {"sec-websocket-version", "13"}}, true},
      {H{{"Upgrade", "websocket"}, {"Connection", " keep-alive ,\tupgrade "}, {"Sec-WebSocket-Version", "13"}}, true},
      {H{{"Upgrade", "websocket"}, {"Connection", "upgrades"}, {"Sec-WebSocket-Version", "13"}}, false},
      {H{{"Upgrade", "websocket, h2c"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}}, false},
      {H{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "8"}}, false},
      {H{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", " 13"}}, false},
      {H{{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, false},
      {H{{"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}}, false},
      // Only the first value of a repeated header counts.
      {H{{"Upgrade", "h2c"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}},
       false},
      {H{{"Upgrade", "websocket"}, {"Connection", "close"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}},
       false},
  };
  for (const Case& c : cases) {
    HTTPRequest req;
    req.Headers = c.headers;
    std::string desc;
    for (auto& [k, v] : c.headers) desc += k + ": " + v + "; ";
    EXPECT_EQ(isWebSocketRequest(req), c.want) << desc;
  }
  EXPECT_TRUE(headerContainsToken("a,b,upgrade", "Upgrade"));
  EXPECT_FALSE(headerContainsToken("", "upgrade"));
  EXPECT_FALSE(headerContainsToken("up grade", "upgrade"));
}

}  // namespace
}  // namespace terminal
