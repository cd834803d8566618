// The data-channel bridge with a fake channel and fake sessions: chunking,
// pacing, replies to control messages, input handling and every stop reason.
#include "internal/terminalbridge/datachannel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/utf8.hpp"
#include "internal/terminal/message.hpp"
#include "internal/terminal/session_registry.hpp"
#include "tests/base/error_printer.hpp"
#include "tests/support/threads.hpp"
#include "tests/terminalbridge/datachannel_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using bridgefake::DoneChannel;
using bridgefake::FakeSession;
using bridgefake::PlainChannel;
using bridgefake::SharedLikeSession;
using terminalbridge::DataChannelBridgeConfig;
using terminalbridge::splitOutputChunks;

class Logs {
 public:
  explicit Logs(const char* debug = nullptr) {
    if (debug) setenv("AGENT_WEBRTC_DEBUG_LOGS", debug, 1);
    else unsetenv("AGENT_WEBRTC_DEBUG_LOGS");
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Logs() {
    base::SetLogSinkForTest(nullptr);
    unsetenv("AGENT_WEBRTC_DEBUG_LOGS");
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(const std::string& prefix) const {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> Stops() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind("remote terminal p2p bridge stopping", 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

nlohmann::json J(const std::string& s) { return nlohmann::json::parse(s); }

// Runs Serve on its own thread; the test drives the channel and the session.
struct Serving {
  Serving(std::shared_ptr<terminal::PTYSession> session, terminalbridge::TerminalDataChannel& channel,
          DataChannelBridgeConfig cfg = {})
      : bridge(terminalbridge::NewDataChannelBridgeWithConfig(std::move(session), std::move(cfg))) {
    result = std::async(std::launch::async, [this, &channel] { return bridge->Serve(channel); });
  }
  base::Error Result() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }
  bool Running() { return result.wait_for(0s) == std::future_status::timeout; }

  std::unique_ptr<terminalbridge::DataChannelBridge> bridge;
  std::future<base::Error> result;
};

// --- chunking -------------------------------------------------------------

TEST(SplitOutputChunks, SizesAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    const char* name;
    std::string text;
    int64_t largest;
    std::vector<size_t> sizes;
  };
  std::vector<Case> cases = {
      {"empty text is one empty chunk", "", 2048, {0}},
      {"exactly the limit", std::string(2048, 'a'), 2048, {2048}},
      {"one byte over", std::string(2049, 'a'), 2048, {2048, 1}},
      {"multi-byte character is not split", std::string(2047, 'a') + euro, 2048, {2047, 3}},
      {"undecodable byte counts three", std::string(2046, 'a') + "\xff" + "bb", 2048, {2046, 3}},
      {"undecodable byte fits when counted as three", std::string(2045, 'a') + "\xff" + "bbb", 2048, {2046, 3}},
      {"short text with an undecodable byte stays whole", std::string(2047, 'a') + "\xff", 2048, {2048}},
      {"no limit", std::string(5000, 'a'), 0, {5000}},
      {"negative limit", std::string(5000, 'a'), -1, {5000}},
      {"a character larger than the limit still goes out", euro + euro, 2, {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = splitOutputChunks(c.text, c.largest);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      joined += ch;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(SplitOutputChunks, MixedTextKeepsEveryCharacterWholeAndWithinTheLimit) {
  // A text of 1-, 2-, 3- and 4-byte characters and stray bytes, far over the limit.
  std::string text;
  const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xff", "\x1b[0m", "\r\n"};
  for (int i = 0; i < 3000; i++) text += pieces[(i * 7 + i / 3) % 7];
  auto chunks = splitOutputChunks(text, 2048);
  ASSERT_GT(chunks.size(), 2u);
  std::string joined;
  for (const auto& ch : chunks) {
    joined += ch;
    // As sent, an undecodable byte becomes U+FFFD: the sent size is what is bounded.
    EXPECT_LE(base::ToValidUTF8(ch).size(), 2048u);
    // Each chunk starts on a character: its first byte is no continuation byte.
    EXPECT_NE(static_cast<unsigned char>(ch[0]) & 0xC0, 0x80);
  }
  EXPECT_EQ(joined, text);
}

// --- pacing ---------------------------------------------------------------

TEST(Throttle, DelayFromRate) {
  struct Case {
    int64_t bytes, rate;
    base::Duration want;
  };
  std::vector<Case> cases = {
      {2048, 1024, 2s}, {100, 1000, 100ms}, {1, 3, 333333333ns}, {100, 0, 0s},
      {100, -5, 0s},    {0, 1000, 0s},      {1, 2000000000, 0s}, {-1, 1000, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalbridge::throttleDelay(c.bytes, c.rate), c.want) << c.bytes << " at " << c.rate;
  }
}

TEST(Throttle, EachChunkWaitsBeforeItIsSent) {
  Logs logs;
  auto session = std::make_shared<FakeSession>();
  PlainChannel channel;
  std::mutex mu;
  std::vector<std::string> order;
  channel.OnSend([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("send " + std::to_string(J(text)["text"].get<std::string>().size()));
  });
  DataChannelBridgeConfig cfg;
  cfg.OutputRateLimitBytesPerSecond = 1024;
  cfg.Sleep = [&](base::Duration d) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("sleep " + base::FormatDuration(d));
  };
  Serving s(session, channel, cfg);
  session->Print(std::string(4096, 'x'));
  session->Print(std::string(100, 'y'));
  ASSERT_TRUE(channel.WaitSent(3));
  session->EndOutput();
  EXPECT_FALSE(s.Result());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"sleep 2s", "send 2048", "sleep 2s", "send 2048", "sleep 97.65625ms",
                                             "send 100"}));
}

TEST(Throttle, NoRateMeansNoPause) {
  Logs logs;
  auto session = std::make_shared<FakeSession>();
  PlainChannel channel;
  int sleeps = 0;
  DataChannelBridgeConfig cfg;
  cfg.Sleep = [&](base::Duration) { sleeps++; };
  Serving s(session, channel, cfg);
  session->Print(std::string(5000, 'x'));
  ASSERT_TRUE(channel.WaitSent(3));
  session->EndOutput();
  EXPECT_FALSE(s.Result());
  EXPECT_EQ(sleeps, 0);
}

// --- output messages and replies ------------------------------------------

TEST(Bridge, OutputMessagesCarryTextAndDataWithoutIdentifiers) {
  Logs logs;
  auto session = std::make_shared<FakeSession>();
  PlainChannel channel;
  Serving s(session, channel);
  session->Print("hello\r\n");
  session->Print("");  // an empty text still makes one message, without "data"
  session->Print(std::string(2047, 'a') + "\xE2\x82\xAC");
  ASSERT_TRUE(channel.WaitSent(4));
  session->EndOutput();
  EXPECT_FALSE(s.Result());
  auto sent = channel.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(J(sent[0]), J(R"({"type":"output","data":"hello\r\n","text":"hello\r\n"})"));
  EXPECT_EQ(J(sent[1]), J(R"({"type":"output","text":""})"));
  EXPECT_EQ(J(sent[2])["text"].get<std::string>(), std::string(2047, 'a'));
  EXPECT_EQ(J(sent[3])["text"].get<std::string>(), "\xE2\x82\xAC");
}

// Each piece goes out as exactly the message the shared encoder writes for
// it, "data" and "text" alike, whether the chunk went whole or was cut; the
// pieces together give back the chunk.
TEST(Bridge, OutputPiecesAreTheEncodersMessagesByteForByte) {
  std::string mixed;
  const char* const widths[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int i = 0; i < 900; ++i) mixed += widths[i % 4];
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short with escapes", "a\"b\\c\x01\x1b[0m\t\r\n"},
      {"exactly the limit", std::string(2048, 'x')},
      {"one past the limit", std::string(2049, 'y')},
      {"four-byte character across the limit", std::string(2046, 'a') + "\xF0\x9F\x98\x80" + "b"},
      {"undecodable bytes across the limit", std::string(2046, 'c') + "\xFF\xFE" + "\xE2\x82" + "d"},
      {"many mixed characters", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    auto session = std::make_shared<FakeSession>();
    PlainChannel channel;
    Serving s(session, channel);
    session->Print(c.text);
    const std::vector<std::string> pieces = splitOutputChunks(c.text, 2048);
    ASSERT_TRUE(channel.WaitSent(pieces.size()));
    session->EndOutput();
    EXPECT_FALSE(s.Result());
    const std::vector<std::string> sent = channel.Sent();
    ASSERT_EQ(sent.size(), pieces.size());
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      terminal::OutputMessage want;
      want.Data = pieces[i];
      want.Text = pieces[i];
      EXPECT_EQ(sent[i], terminal::EncodeOutputMessage(want).value()) << "piece " << i;
      joined += pieces[i];
    }
    EXPECT_EQ(joined, c.text);
    if (base::IsValidUTF8(c.text)) {
      std::string decoded;
      for (const auto& m : sent) decoded += J(m)["text"].get<std::string>();
      EXPECT_EQ(decoded, c.text);
    }
  }
}

TEST(Bridge, PingAndSnapshotReplies) {
  Logs logs("1");
  auto session = std::make_shared<SharedLikeSession>("$ screen");
  PlainChannel channel;
  Serving s(session, channel);
  channel.Deliver(R"({"type":"ping"})");
  channel.Deliver(R"({"type":"ping","timestamp":1700000000123,"session_id":"ignored"})");
  channel.Deliver(R"({"type":"snapshot"})");
  ASSERT_TRUE(channel.WaitSent(3));
  channel.CloseMessages();
  EXPECT_FALSE(s.Result());
  auto sent = channel.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"type":"pong"})");
  EXPECT_EQ(J(sent[1]), J(R"({"type":"pong","timestamp":1700000000123})"));
  EXPECT_EQ(J(sent[2]), J(R"({"type":"output","data":"$ screen","text":"$ screen","snapshot":true})"));
  EXPECT_TRUE(logs.Has("remote terminal p2p bridge pong sent timestamp=0"));
  EXPECT_TRUE(logs.Has("remote terminal p2p bridge pong sent timestamp=1700000000123"));
  EXPECT_TRUE(logs.Has("remote terminal p2p bridge snapshot sent len=8"));
  EXPECT_TRUE(session->Writes().empty());
}

TEST(Bridge, SnapshotWithoutOneSendsNothingAndServingGoesOn) {
  Logs logs;
  for (bool offersSnapshot : {false, true}) {
    SCOPED_TRACE(offersSnapshot ? "empty snapshot" : "no snapshot operation");
    std::shared_ptr<FakeSession> session =
        offersSnapshot ? std::make_shared<SharedLikeSession>("") : std::make_shared<FakeSession>();
    PlainChannel channel;
    Serving s(session, channel);
    channel.Deliver(R"({"type":"snapshot"})");
    channel.Deliver(R"({"type":"input","data":"x"})");
    ASSERT_TRUE(session->WaitWrites(1));
    EXPECT_TRUE(s.Running());
    channel.CloseMessages();
    EXPECT_FALSE(s.Result());
    EXPECT_TRUE(channel.Sent().empty());
  }
}

// --- input ----------------------------------------------------------------

TEST(Bridge, ResizesPastTheLargestScreenAreClamped) {
  Logs logs;
  auto session = std::make_shared<FakeSession>();
  PlainChannel channel;
  Serving s(session, channel);
  channel.Deliver(R"({"type":"resize","cols":65536,"rows":65536})");
  channel.Deliver(R"({"type":"resize","cols":70000,"rows":65537})");
  channel.Deliver(R"({"type":"resize","cols":9223372036854775807,"rows":24})");
  channel.Deliver(R"({"type":"resize","cols":80,"rows":501})");
  channel.Deliver(R"({"type":"resize","cols":1000,"rows":500})");
  channel.Deliver(R"({"type":"input","data":"x"})");
  ASSERT_TRUE(session->WaitWrites(1));
  channel.Deliver(R"({"type":"terminate"})");
  EXPECT_FALSE(s.Result());
  EXPECT_EQ(session->Resizes(),
            (std::vector<std::pair<int, int>>{{1000, 500}, {1000, 500}, {1000, 24}, {80, 500}, {1000, 500}}));
}

// A terminal that cannot resize (Wine's pseudo console answers E_NOTIMPL)
// still runs its shell: the app's size message, its first, must not end the room.
TEST(Bridge, AResizeTheTerminalRefusesLeavesTheRoomServing) {
  Logs logs;
  auto session = std::make_shared<FakeSession>();
  session->FailResizes(base::NewError("Not implemented."));
  PlainChannel channel;
  Serving s(session, channel);
  channel.Deliver(R"({"type":"resize","cols":80,"rows":24})");
  channel.Deliver(R"({"type":"input","data":"dir\r"})");
  ASSERT_TRUE(session->WaitWrites(1));
  EXPECT_TRUE(s.Running());
  EXPECT_TRUE(logs.Has("remote terminal p2p resize failed cols=80 rows=24 err=Not implemented."));
  EXPECT_TRUE(logs.Stops().empty());
  channel.Deliver(R"({"type":"terminate"})");
  EXPECT_FALSE(s.Result());
  EXPECT_EQ(session->Writes(), std::vector<std::string>{"dir\r"});
}

TEST(Bridge, InputPasteResizeAndTerminate) {
  Logs logs;
  auto session = std::make_shared<FakeSession>();
  PlainChannel channel;
  Serving s(session, channel);
  channel.Deliver(R"({"type":"input","text":"ls\r","data":"ignored"})");
  channel.Deliver(R"({"type":"input","data":"pwd\r"})");
  channel.Deliver(R"({"type":"paste","text":"a\nb"})");
  channel.Deliver(R"({"type":"resize","cols":100,"rows":0})");
  channel.Deliver(R"({"type":"resize","cols":100,"rows":30})");
  ASSERT_TRUE(session->WaitWrites(3));
  channel.Deliver(R"({"type":"terminate"})");
  // Terminate closes the session; serving ends when its output has ended.
  EXPECT_FALSE(s.Result());
  EXPECT_EQ(session->Writes(), (std::vector<std::string>{"ls\r", "pwd\r", "a\nb"}));
  EXPECT_EQ(session->Resizes(), (std::vector<std::pair<int, int>>{{100, 30}}));
  EXPECT_EQ(session->Closes(), 1);
  EXPECT_EQ(logs.Stops(), (std::vector<std::string>{"remote terminal p2p bridge stopping reason=pty_output_closed"}));
}

TEST(Bridge, DebugLinesForInput) {
  Logs logs("true");
  auto session = std::make_shared<FakeSession>();
  PlainChannel channel;
  Serving s(session, channel);
  channel.Deliver(R"({"type":"input","data":"ls\r\n"})");
  ASSERT_TRUE(session->WaitWrites(1));
  session->Print("out");
  ASSERT_TRUE(channel.WaitSent(1));
  session->EndOutput();
  EXPECT_FALSE(s.Result());
  EXPECT_TRUE(logs.Has(R"(remote terminal p2p bridge input type=input len=4 has_cr=true has_lf=true preview="ls\\r\\n")"));
  EXPECT_TRUE(logs.Has("remote terminal p2p bridge input write ok len=4"));
  EXPECT_TRUE(logs.Has(R"(remote terminal p2p bridge output len=3 preview="out")"));
}

TEST(Bridge, DebugSwitchIsExact) {
  for (const char* value : {"TRUE", "yes", " 1", "1 ", "True", "0"}) {
    SCOPED_TRACE(value);
    Logs logs(value);
    terminalbridge::debugLogf("remote terminal p2p debug %d", 1);
    EXPECT_TRUE(logs.Lines().empty());
  }
  for (const char* value : {"1", "true"}) {
    Logs logs(value);
    terminalbridge::debugLogf("remote terminal p2p debug %d", 1);
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"remote terminal p2p debug 1"}));
  }
}

// --- stop reasons ---------------------------------------------------------

TEST(Bridge, EachStopReason) {
  const base::Error sendErr = base::NewError("sctp send failed");
  const base::Error writeErr = base::NewError("pty session closed");
  struct Case {
    const char* name;
    std::function<void(DoneChannel&, FakeSession&)> act;
    std::string line;       // the stop line
    std::string errPrefix;  // empty: no error
  };
  std::vector<Case> cases = {
      {"channel done", [](DoneChannel& c, FakeSession&) { c.RaiseDone(); },
       "remote terminal p2p bridge stopping reason=datachannel_closed", ""},
      {"message queue closed", [](DoneChannel& c, FakeSession&) { c.CloseMessages(); },
       "remote terminal p2p bridge stopping reason=datachannel_messages_closed", ""},
      {"output ended", [](DoneChannel&, FakeSession& s) { s.EndOutput(); },
       "remote terminal p2p bridge stopping reason=pty_output_closed", ""},
      {"input without text", [](DoneChannel& c, FakeSession&) { c.Deliver(R"({"type":"input"})"); },
       "remote terminal p2p bridge stopping reason=input_message_error err=input data is required",
       "input data is required"},
      {"not json", [](DoneChannel& c, FakeSession&) { c.Deliver("hello"); },
       "remote terminal p2p bridge stopping reason=input_message_error err=decode terminal datachannel message: ",
       "decode terminal datachannel message: "},
      {"empty type", [](DoneChannel& c, FakeSession&) { c.Deliver(R"({"data":"x"})"); },
       "remote terminal p2p bridge stopping reason=input_message_error err=terminal message type is required",
       "terminal message type is required"},
      {"unknown type", [](DoneChannel& c, FakeSession&) { c.Deliver(R"({"type":"bogus"})"); },
       "remote terminal p2p bridge stopping reason=input_message_error err=unsupported terminal message type \"bogus\"",
       "unsupported terminal message type \"bogus\""},
      {"write error",
       [&](DoneChannel& c, FakeSession& s) {
         s.FailWrites(writeErr);
         c.Deliver(R"({"type":"input","data":"x"})");
       },
       "remote terminal p2p bridge stopping reason=input_message_error err=pty session closed", "pty session closed"},
      {"output send error",
       [&](DoneChannel& c, FakeSession& s) {
         c.FailSends(sendErr);
         s.Print("x");
       },
       "remote terminal p2p bridge stopping reason=output_send_error err=sctp send failed", "sctp send failed"},
      {"pong send error",
       [&](DoneChannel& c, FakeSession&) {
         c.FailSends(sendErr);
         c.Deliver(R"({"type":"ping","timestamp":5})");
       },
       "remote terminal p2p bridge stopping reason=control_message_error err=sctp send failed", "sctp send failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    auto session = std::make_shared<SharedLikeSession>();
    DoneChannel channel;
    Serving s(session, channel);
    c.act(channel, *session);
    base::Error err = s.Result();
    if (c.errPrefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message().substr(0, c.errPrefix.size()), c.errPrefix);
    }
    auto stops = logs.Stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].substr(0, c.line.size()), c.line);
    // The stream is given back on every way out, and nothing else is closed.
    EXPECT_EQ(session->Released(), std::vector<bool>{true});
    EXPECT_EQ(channel.Closes(), 0);
    EXPECT_EQ(session->Closes(), 0);
  }
}

// A password typed into a message that does not decode stays out of the
// error and the stop line: the reader's kind and position are reported only.
TEST(Bridge, UndecodableInputIsReportedWithoutTheInput) {
  for (const std::string payload : {R"({"type":"input","text":"hunter2-pw)", R"({"type":"input","text":"hunter2-pw)" "\x01\"}",
                                    R"({"type":"input","text":"x"} hunter2-pw)"}) {
    SCOPED_TRACE(payload);
    Logs logs;
    auto session = std::make_shared<SharedLikeSession>();
    DoneChannel channel;
    Serving s(session, channel);
    channel.Deliver(payload);
    base::Error err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("decode terminal datachannel message: ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find("column"), std::string::npos) << err.Message();
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      EXPECT_EQ(line.find("last read"), std::string::npos) << line;
    }
    EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
    EXPECT_EQ(logs.Stops().size(), 1u);
  }
}

TEST(Bridge, WithoutSessionOrDoneSignal) {
  Logs logs;
  PlainChannel channel;
  auto bridge = terminalbridge::NewDataChannelBridgeWithConfig(nullptr, {});
  EXPECT_EQ(bridge->Serve(channel).Message(), "terminal session is required");
  EXPECT_EQ(bridge->HandleMessage(R"({"type":"input","data":"x"})").Message(), "terminal session is required");
  // Ping and snapshot are control messages, but HandleMessage alone calls them unsupported.
  auto withSession = terminalbridge::NewDataChannelBridgeWithConfig(std::make_shared<FakeSession>(), {});
  EXPECT_EQ(withSession->HandleMessage(R"({"type":"ping"})").Message(), R"(unsupported terminal message type "ping")");
  EXPECT_EQ(withSession->HandleMessage(R"({"type":"snapshot"})").Message(),
            R"(unsupported terminal message type "snapshot")");
  auto [handled, err] = withSession->HandleControlMessage(channel, "not json");
  EXPECT_FALSE(handled);
  EXPECT_FALSE(err);
}

// Over a real shared session: the bridge gets the replay first, releases its
// stream when it stops, and the shell stays for the next attachment.
TEST(Bridge, OverASharedSessionScreenFirstThenLiveAndReleasedAfter) {
  Logs logs;
  auto registry = terminal::NewSessionRegistry();
  auto raw = std::make_shared<FakeSession>();
  terminal::SessionInfo info;
  info.RegistryKey = "slot:3";
  auto attached = registry->Attach(info, [&](const terminal::SessionInfo&) {
    return base::Result<std::shared_ptr<terminal::PTYSession>>(raw);
  });
  ASSERT_TRUE(attached.ok());
  raw->Print("before-1 ");
  raw->Print("before-2 ");
  // Both are on the session's screen before the bridge attaches.
  const auto shown = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terminal::TrySnapshot(**attached).value_or("").find("before-1 before-2") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), shown);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  DoneChannel channel;
  {
    Serving s(*attached, channel);
    ASSERT_TRUE(channel.WaitSent(1));
    raw->Print("live");
    ASSERT_TRUE(channel.WaitSent(2));
    channel.RaiseDone();
    EXPECT_FALSE(s.Result());
  }
  std::vector<std::string> texts;
  for (const auto& m : channel.Sent()) texts.push_back(J(m)["text"]);
  // The screen the earlier output left (one picture), then live output.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("\x1b" "c", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("before-1 before-2"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "live");
  EXPECT_EQ(raw->Closes(), 0);

  // A second bridge on the same key sees the screen with all of it.
  DoneChannel second;
  auto again = registry->Attach(info, [&](const terminal::SessionInfo&) {
    return base::Result<std::shared_ptr<terminal::PTYSession>>(base::NewError("must not start a second shell"));
  });
  ASSERT_TRUE(again.ok());
  Serving s2(*again, second);
  ASSERT_TRUE(second.WaitSent(1));
  EXPECT_NE(std::string(J(second.Sent()[0])["text"]).find("before-1 before-2 live"), std::string::npos);
  raw->EndOutput();
  EXPECT_FALSE(s2.Result());
}

// Serving takes no thread beyond the caller's: the bridge waits for input,
// output and the channel's end itself, with nothing relaying between them.
// Counted against one bridge already serving, so that threads a runtime
// starts once (a sanitizer's, say) are not taken for the bridges'.
TEST(Bridge, ServesOnTheCallersThreadAlone) {
  constexpr size_t kBridges = 4;
  Logs logs;
  struct One {
    std::shared_ptr<SharedLikeSession> session = std::make_shared<SharedLikeSession>();
    DoneChannel channel;
    std::unique_ptr<Serving> serving;
  };
  std::vector<std::unique_ptr<One>> bridges;
  auto start = [&bridges] {
    auto b = std::make_unique<One>();
    b->serving = std::make_unique<Serving>(b->session, b->channel);  // its one thread runs Serve
    // A round of each kind, so every source has been waited on.
    b->session->Print("out");
    ASSERT_TRUE(b->channel.WaitSent(1));
    b->channel.Deliver(R"({"type":"input","data":"in"})");
    ASSERT_TRUE(b->session->WaitWrites(1));
    b->channel.Deliver(R"({"type":"ping"})");
    ASSERT_TRUE(b->channel.WaitSent(2));
    bridges.push_back(std::move(b));
  };
  start();
  const size_t withOne = testsupport::ThreadsOfThisProcess();
  while (bridges.size() < kBridges) start();
  EXPECT_EQ(testsupport::ThreadsOfThisProcess(), withOne + (kBridges - 1));
  for (auto& b : bridges) {
    b->channel.RaiseDone();
    EXPECT_FALSE(b->serving->Result());
    EXPECT_EQ(b->session->Released(), std::vector<bool>{true});
  }
}

// --- preview ----------------------------------------------------------------

TEST(Preview, ControlCharactersAndLength) {
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"ls\r\n", R"("ls\\r\\n")"},
      {"a\tb", R"("a\\tb")"},
      {"\x1b[0m", R"("\\x1b[0m")"},
      {std::string("\0", 1), R"("'\\x00'")"},
      {"\a\b\f\v\x7f\x01", R"("'\\a''\\b''\\f''\\v''\\x7f''\\x01'")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalbridge::debugOutputPreview(c.text), c.want) << c.text;

  EXPECT_EQ(terminalbridge::debugOutputPreview(std::string(160, 'x')), "\"" + std::string(160, 'x') + "\"");
  EXPECT_EQ(terminalbridge::debugOutputPreview(std::string(200, 'x')), "\"" + std::string(160, 'x') + "...\"");
  // Counted in characters, not bytes.
  std::string euros;
  for (int i = 0; i < 161; i++) euros += "\xE2\x82\xAC";
  EXPECT_EQ(terminalbridge::debugOutputPreview(euros), "\"" + euros.substr(0, 160 * 3) + "...\"");
}

}  // namespace
