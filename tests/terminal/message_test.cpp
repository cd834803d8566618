#include "internal/terminal/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace terminal {
namespace {

// The output message as the JSON library writes it: the encoder that the
// message writer replaced, kept here as the reference it must match byte for
// byte (clients and the screen model see exactly these bytes).
std::string referenceOutput(const OutputMessage& msg) {
  nlohmann::ordered_json j;
  j["type"] = msg.Type;
  if (!msg.Data.empty()) j["data"] = msg.Data;
  j["text"] = msg.Text;
  if (!msg.SessionID.empty()) j["session_id"] = msg.SessionID;
  if (!msg.TaskID.empty()) j["task_id"] = msg.TaskID;
  if (msg.Snapshot) j["snapshot"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string referencePong(const PongMessage& msg) {
  nlohmann::ordered_json j;
  j["type"] = msg.Type;
  if (!msg.SessionID.empty()) j["session_id"] = msg.SessionID;
  if (!msg.TaskID.empty()) j["task_id"] = msg.TaskID;
  if (msg.Timestamp != 0) j["timestamp"] = msg.Timestamp;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string hexOf(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += kHex[c >> 4];
    h += kHex[c & 0xf];
    h += ' ';
  }
  return h;
}

TEST(MessageDecode, FieldsAndCarriers) {
  auto msg = DecodeInputMessage(
      R"({"type":"resize","cols":120,"rows":40,"session_id":"s","timestamp":-7,"text":"t","data":"d","extra":{"a":[1,2]}})",
      kDecodeWebSocketPhrase);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(msg->Type, "resize");
  EXPECT_EQ(msg->Cols, 120);
  EXPECT_EQ(msg->Rows, 40);
  EXPECT_EQ(msg->SessionID, "s");
  EXPECT_EQ(msg->Timestamp, -7);
  EXPECT_EQ(msg->Text, "t");
  EXPECT_EQ(msg->Data, "d");
}

TEST(MessageDecode, InputTextRule) {
  struct Case {
    const char* payload;
    const char* want;  // nullptr: "input data is required"
  };
  const Case cases[] = {
      {R"({"type":"input","text":"","data":"\r"})", "\r"},
      {R"({"type":"input","text":"ls","data":"rm"})", "ls"},
      {R"({"type":"paste","text":"a\nb\r\nc"})", "a\nb\r\nc"},
      {R"({"type":"input","data":"x"})", "x"},
      {R"({"type":"input","text":null,"data":"y"})", "y"},
      {R"({"type":"input"})", nullptr},
      {R"({"type":"paste","text":"","data":""})", nullptr},
  };
  for (const Case& c : cases) {
    auto msg = DecodeInputMessage(c.payload, kDecodeWebSocketPhrase);
    ASSERT_TRUE(msg.ok()) << c.payload;
    auto text = InputText(*msg);
    if (c.want) {
      ASSERT_TRUE(text.ok()) << c.payload;
      EXPECT_EQ(*text, c.want) << c.payload;
    } else {
      ASSERT_FALSE(text.ok()) << c.payload;
      EXPECT_TRUE(text.error() == ErrInputDataRequired);
      EXPECT_EQ(text.error().Message(), "input data is required");
    }
  }
}

TEST(MessageDecode, ErrorTable) {
  struct Case {
    const char* payload;
    const char* wantPrefix;  // the error text starts with this
  };
  const Case cases[] = {
      {"null", "terminal message type is required"},
      {"{}", "terminal message type is required"},
      {R"({"type":""})", "terminal message type is required"},
      {R"({"type":"INPUT"})", "unsupported terminal message type \"INPUT\""},
      {R"({"type":"output"})", "unsupported terminal message type \"output\""},
      {R"({"type":"a\"b\n"})", "unsupported terminal message type \"a\\\"b\\n\""},
      {R"({"type":"resize","cols":"80"})", "decode terminal message: "},
      {R"({"type":"resize","cols":80.5})", "decode terminal message: "},
      {R"({"type":"resize","cols":1e2})", "decode terminal message: "},
      {R"({"type":"resize","rows":9223372036854775808})", "decode terminal message: "},
      {R"({"type":"resize","rows":[1]})", "decode terminal message: "},
      {R"({"type":7})", "decode terminal message: "},
      {R"({"type":true})", "decode terminal message: "},
      {R"({"type":{"x":1}})", "decode terminal message: "},
      {R"([{"type":"input"}])", "decode terminal message: "},
      {R"("input")", "decode terminal message: "},
      {"42", "decode terminal message: "},
      {"", "decode terminal message: "},
      {"{", "decode terminal message: "},
      {R"({"type":"ping"} x)", "decode terminal message: "},
      {"\xff", "decode terminal message: "},
  };
  for (const Case& c : cases) {
    auto msg = DecodeInputMessage(c.payload, kDecodeWebSocketPhrase);
    ASSERT_FALSE(msg.ok()) << c.payload;
    EXPECT_EQ(msg.error().Message().rfind(c.wantPrefix, 0), 0u) << c.payload << " -> " << msg.error().Message();
  }
  // The data channel's phrase.
  auto dc = DecodeInputMessage("[", kDecodeDataChannelPhrase);
  ASSERT_FALSE(dc.ok());
  EXPECT_EQ(dc.error().Message().rfind("decode terminal datachannel message: ", 0), 0u);
  // An empty type is the shared fixed error, recognisable by identity.
  EXPECT_TRUE(DecodeInputMessage("null", kDecodeWebSocketPhrase).error() == ErrMessageTypeRequired);
}

// A message that fails to decode is reported with the reader's kind of error
// and where it happened, never with what was read: the payload is typed input
// (a password at a prompt) and the error goes to log lines and events.
TEST(MessageDecode, ErrorsCarryNoExcerptOfTheInput) {
  const std::string secret = "hunter2-Sekret";
  struct Case {
    std::string payload;
    std::string wantInError;  // kind or position that must stay
  };
  const Case cases[] = {
      {R"({"type":"input","text":")" + secret, "missing closing quote"},
      {R"({"type":"input","text":")" + secret + R"(\u00zz"})", "'\\u' must be followed by 4 hex digits"},
      {R"({"type":"input","text":")" + secret + "\x01\"}", "control character"},
      {R"({"type":"input","text":")" + secret + "\xff\"}", "ill-formed UTF-8"},
      {R"({"type":"input","text":)" + secret + "}", "invalid literal"},
      {R"({"type":"input","text":"x"} )" + secret, "line 1, column"},
      {"{\"type\":\"input\",\"text\":\"x\",\"" + secret, "missing closing quote"},
      {R"({"type":"resize","cols":1234567.5})", "cannot unmarshal number into \"cols\""},
      {R"({"type":"resize","rows":98765432109876543210})", "cannot unmarshal number into \"rows\""},
  };
  for (const Case& c : cases) {
    for (std::string_view phrase : {kDecodeWebSocketPhrase, kDecodeDataChannelPhrase}) {
      auto msg = DecodeInputMessage(c.payload, phrase);
      ASSERT_FALSE(msg.ok()) << c.payload;
      const std::string text = msg.error().Message();
      EXPECT_EQ(text.rfind(std::string(phrase) + ": ", 0), 0u) << text;
      EXPECT_THAT(text, ::testing::HasSubstr(c.wantInError)) << c.payload;
      for (std::string_view leak : {std::string_view("hunter2"), std::string_view("last read"),
                                    std::string_view("1234567"), std::string_view("98765")}) {
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(std::string(leak)))) << c.payload << " -> " << text;
      }
    }
  }
}

TEST(MessageDecode, EveryClientTypeAccepted) {
  for (const char* t : {"input", "paste", "resize", "ping", "snapshot", "terminate"}) {
    EXPECT_FALSE(CheckMessageType(t)) << t;
  }
}

TEST(MessageDecode, DeepNestingUnderUnknownKeyIsSkipped) {
  std::string payload = R"({"type":"ping","junk":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto msg = DecodeInputMessage(payload, kDecodeWebSocketPhrase);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(msg->Type, "ping");
}

// Most messages are read straight from their bytes and the rest by the JSON
// reader; both roads must give the same message, or the same error text, for
// any payload. Realistic messages, the edges of what the direct reading takes,
// every cut of a few messages, and random damage to all of them.
TEST(MessageDecode, DirectReadingAgreesWithTheReader) {
  std::vector<std::string> corpus = {
      R"({"type":"input","text":"a"})",
      R"({"type":"input","text":"\u001b[A"})",
      R"({"type":"input","text":"\r"})",
      R"({"type":"paste","text":"line one\nline \"two\"\t\\ \/ \b\f"})",
      R"({"type":"input","data":"\u00e9\u20AC\u0000x"})",
      R"({"type":"input","text":"\uD83D\uDE00"})",
      R"({"type":"input","text":"\uDE00"})",
      R"({"type":"input","text":"\u12G4"})",
      R"({"type":"input","text":"\q"})",
      "{\"type\":\"input\",\"text\":\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "{\"type\":\"input\",\"text\":\"bad \xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80\"}",
      "{\"type\":\"input\",\"text\":\"raw \x01 control\"}",
      "\xef\xbb\xbf{\"type\":\"ping\"}",
      R"({"type":"resize","cols":120,"rows":40,"session_id":"local-slot-1"})",
      R"({"type":"resize","cols":-0,"rows":01})",
      R"({"type":"resize","cols":1.0,"rows":1e2})",
      R"({"type":"resize","cols":999999999999999999,"rows":-999999999999999999})",
      R"({"type":"resize","cols":1000000000000000000,"rows":-9223372036854775808})",
      R"({"type":"resize","cols":9223372036854775807,"rows":9223372036854775808})",
      R"({"type":"resize","cols":"80","rows":[1]})",
      R"({"type":"ping","timestamp":1712345678901})",
      R"({"type":"ping","timestamp":null,"text":null})",
      R"({"type":"input","text":"a","text":"b","type":"paste"})",
      R"({"type":"input","text":"a","text":null})",
      R"({"type":"input","extra":{"a":[1,2,{"b":null}]},"text":"x"})",
      R"({"type":"input","\u0074ext":"escaped key"})",
      " \t\r\n{ \"type\" : \"snapshot\" , \"data\" :\"\" } \n",
      R"({})",
      R"({ })",
      R"(null)",
      R"({"type":"input",})",
      R"({"type":"input" "text":"x"})",
      R"({"type":"input","text":"x"}})",
      R"({"type":"input","text":"x"} x)",
      R"({"type":true})",
      R"({"type":nul})",
      R"({"cols":nulll})",
      R"([{"type":"input"}])",
      R"("input")",
      "",
  };
  // Every cut of a few of them.
  for (size_t k : {1, 9, 13, 20}) {
    const std::string base = corpus[k];
    for (size_t n = 0; n < base.size(); ++n) corpus.push_back(base.substr(0, n));
  }
  auto check = [](const std::string& payload) {
    auto fast = ParseInputMessage(payload);
    auto reader = ParseInputMessageWithReader(payload);
    ASSERT_EQ(fast.ok(), reader.ok()) << payload;
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().Message(), reader.error().Message()) << payload;
      return;
    }
    EXPECT_EQ(fast->Type, reader->Type) << payload;
    EXPECT_EQ(fast->Text, reader->Text) << payload;
    EXPECT_EQ(fast->Data, reader->Data) << payload;
    EXPECT_EQ(fast->Cols, reader->Cols) << payload;
    EXPECT_EQ(fast->Rows, reader->Rows) << payload;
    EXPECT_EQ(fast->SessionID, reader->SessionID) << payload;
    EXPECT_EQ(fast->Timestamp, reader->Timestamp) << payload;
  };
  for (const std::string& payload : corpus) check(payload);
  // Random damage: a byte changed, dropped or doubled, a few times over.
  const char kBytes[] = "{}[]\":,\\ -019.eEtrunlfu\x01\x7f\xc3\xa9\xed\xff";
  std::mt19937 rng(15);
  for (int round = 0; round < 30000; ++round) {
    std::string payload = corpus[rng() % corpus.size()];
    for (int edits = 1 + rng() % 3; edits > 0 && !payload.empty(); --edits) {
      size_t at = rng() % payload.size();
      switch (rng() % 3) {
        case 0: payload[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
        case 1: payload.erase(at, 1); break;
        default: payload.insert(at, 1, payload[at]); break;
      }
    }
    check(payload);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(MessageEncode, OutputKeysAndOmissions) {
  OutputMessage full;
  full.Data = "hi";
  full.Text = "hi";
  full.SessionID = "s1";
  full.TaskID = "t1";
  EXPECT_EQ(*EncodeOutputMessage(full), R"({"type":"output","data":"hi","text":"hi","session_id":"s1","task_id":"t1"})");

  OutputMessage empty;
  EXPECT_EQ(*EncodeOutputMessage(empty), R"({"type":"output","text":""})");

  OutputMessage snap;
  snap.Data = snap.Text = "screen";
  snap.Snapshot = true;
  EXPECT_EQ(*EncodeOutputMessage(snap), R"({"type":"output","data":"screen","text":"screen","snapshot":true})");

  // Control characters are escaped and invalid UTF-8 becomes U+FFFD rather than failing.
  OutputMessage raw;
  raw.Text = std::string("\x1b[0m\xff", 5);
  EXPECT_EQ(*EncodeOutputMessage(raw), "{\"type\":\"output\",\"text\":\"\\u001b[0m\xEF\xBF\xBD\"}");
}

// Texts that take every branch of the escaping: each control character and the
// two that have short escapes, quote and backslash, DEL, every length of valid
// sequence at the edges of its range, and invalid UTF-8 in each way it can
// break (stray continuation, overlong, surrogate, past U+10FFFF, cut short by
// an ASCII byte or by another lead byte, cut short at the end).
TEST(MessageEncode, OutputMatchesTheReferenceEncoderByteForByte) {
  std::string allControls;
  for (int c = 0; c < 0x20; ++c) allControls.push_back(static_cast<char>(c));
  const std::string texts[] = {
      "",
      "plain ascii $ ls -la",
      allControls,
      "quote \" backslash \\ slash / del \x7f",
      "\x1b[1;31mred\x1b[0m\r\n",
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
      "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87",
      "\x80",
      "\xbf\xbf\xbf",
      "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
      "\xed\xa0\x80 \xed\xbf\xbf \xed\x9f\xbf",
      "\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xf8 \xfe \xff",
      "\xe2\x82" "A",
      "\xe2" "A\xe2\x82",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98\xf0\x9f\x98\x80",
      "\xc3\xc3\xa9",
      "\xe2\x82\xc3\xa9\\",
      "\xe0\x9f\x80",
      "\xf0\x8f\xbf\xbf",
      "tail\xc3",
      "tail\xe2\x82",
      std::string("nul\0inside", 11),
      std::string(5000, 'x') + "\xe2\x82\xac" + std::string(3000, '"'),
  };
  for (const std::string& text : texts) {
    OutputMessage msg;
    msg.Data = text;
    msg.Text = text;
    msg.SessionID = "local-slot-1";
    msg.TaskID = "t\"1\n";
    auto got = EncodeOutputMessage(msg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, referenceOutput(msg)) << hexOf(text);
    // Data and Text apart, and the other keys left out or set.
    OutputMessage apart;
    apart.Text = text;
    apart.Data = text.empty() ? "" : "d\xff";
    apart.Snapshot = true;
    EXPECT_EQ(*EncodeOutputMessage(apart), referenceOutput(apart)) << hexOf(text);
    PongMessage pong;
    pong.SessionID = text;
    pong.TaskID = text;
    pong.Timestamp = -9223372036854775807LL - 1;
    EXPECT_EQ(*EncodePongMessage(pong), referencePong(pong)) << hexOf(text);
  }
}

// Random bytes, weighted towards the ones that matter to the escaping and to
// UTF-8, find the combinations the table above did not think of.
TEST(MessageEncode, RandomBytesMatchTheReferenceEncoder) {
  const unsigned char kAwkward[] = {0x00, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1b, 0x1f, 0x20, '"',  '\\', 'a',
                                    0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                    0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 24, '\0');
    for (char& c : text) {
      unsigned r = rng();
      c = static_cast<char>((r & 3) == 0 ? (r >> 8) & 0xff : kAwkward[(r >> 8) % sizeof kAwkward]);
    }
    OutputMessage msg;
    msg.Data = msg.Text = text;
    ASSERT_EQ(*EncodeOutputMessage(msg), referenceOutput(msg)) << hexOf(text);
  }
}

TEST(MessageEncode, PongKeysAndOmissions) {
  PongMessage bare;
  EXPECT_EQ(*EncodePongMessage(bare), R"({"type":"pong"})");
  PongMessage full;
  full.SessionID = "s";
  full.TaskID = "t";
  full.Timestamp = 1712345678901;
  EXPECT_EQ(*EncodePongMessage(full), R"({"type":"pong","session_id":"s","task_id":"t","timestamp":1712345678901})");
  full.Timestamp = -1;
  EXPECT_EQ(*EncodePongMessage(full), R"({"type":"pong","session_id":"s","task_id":"t","timestamp":-1})");
}

}  // namespace
}  // namespace terminal
