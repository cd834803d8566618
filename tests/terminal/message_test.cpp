#include "internal/terminal/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace terminal {
namespace {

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
