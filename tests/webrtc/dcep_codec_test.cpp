// DATA_CHANNEL_OPEN / DATA_CHANNEL_ACK wire format (RFC 8832) and the payload
// protocol identifiers, including messages cut short or lying about their lengths.
#include <gtest/gtest.h>

#include <string>

#include "internal/webrtc/transport/dcep.hpp"

namespace webrtc::transport {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out += static_cast<char>(b);
  return out;
}

TEST(Dcep, OpenWireFormat) {
  DataChannelOpen open;
  open.channelType = ChannelType::kPartialReliableRexmitUnordered;
  open.priority = 0x0102;
  open.reliabilityParameter = 0x0a0b0c0d;
  open.label = "terminal";
  open.protocol = "p";
  base::Result<std::string> wire = EncodeDataChannelOpen(open);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(*wire, bytes({0x03, 0x81, 0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x00, 0x08, 0x00, 0x01}) +
                       "terminal" + "p");
  EXPECT_EQ(EncodeDataChannelAck(), bytes({0x02}));
}

TEST(Dcep, RoundTripsEveryChannelType) {
  const ChannelType types[] = {
      ChannelType::kReliable, ChannelType::kReliableUnordered,
      ChannelType::kPartialReliableRexmit, ChannelType::kPartialReliableRexmitUnordered,
      ChannelType::kPartialReliableTimed, ChannelType::kPartialReliableTimedUnordered};
  for (ChannelType t : types) {
    DataChannelOpen open;
    open.channelType = t;
    open.priority = 256;
    open.reliabilityParameter = 3000;
    open.label = std::string("ter\0minal", 9);
    open.protocol = std::string(70000 - 60000, 'x');
    base::Result<std::string> wire = EncodeDataChannelOpen(open);
    ASSERT_TRUE(wire.ok());
    base::Result<DcepMessage> msg = ParseDcepMessage(*wire);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    EXPECT_EQ(msg->type, kDcepOpen);
    EXPECT_EQ(msg->open.channelType, t);
    EXPECT_EQ(msg->open.priority, 256);
    EXPECT_EQ(msg->open.reliabilityParameter, 3000u);
    EXPECT_EQ(msg->open.label, open.label);
    EXPECT_EQ(msg->open.protocol, open.protocol);
  }
}

TEST(Dcep, ChannelTypeProperties) {
  struct Case {
    ChannelType type;
    bool ordered, reliable, rexmit, timed;
  };
  const Case cases[] = {
      {ChannelType::kReliable, true, true, false, false},
      {ChannelType::kReliableUnordered, false, true, false, false},
      {ChannelType::kPartialReliableRexmit, true, false, true, false},
      {ChannelType::kPartialReliableRexmitUnordered, false, false, true, false},
      {ChannelType::kPartialReliableTimed, true, false, false, true},
      {ChannelType::kPartialReliableTimedUnordered, false, false, false, true},
  };
  for (const Case& tc : cases) {
    DataChannelOpen o;
    o.channelType = tc.type;
    SCOPED_TRACE(static_cast<int>(tc.type));
    EXPECT_EQ(o.Ordered(), tc.ordered);
    EXPECT_EQ(o.Reliable(), tc.reliable);
    EXPECT_EQ(o.LimitedRetransmits(), tc.rexmit);
    EXPECT_EQ(o.LimitedLifetime(), tc.timed);
  }
}

TEST(Dcep, ParsesBrowserOpenAndAck) {
  // A reliable ordered "terminal" channel with no protocol, as browsers open it.
  std::string open = bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x08, 0x00, 0x00}) +
                     "terminal";
  base::Result<DcepMessage> msg = ParseDcepMessage(open);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  EXPECT_EQ(msg->open.label, "terminal");
  EXPECT_EQ(msg->open.protocol, "");
  EXPECT_TRUE(msg->open.Ordered());
  EXPECT_TRUE(msg->open.Reliable());

  // Bytes after a complete message are not ours to judge.
  msg = ParseDcepMessage(open + "junk");
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->open.label, "terminal");

  msg = ParseDcepMessage(bytes({0x02}));
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->type, kDcepAck);
  msg = ParseDcepMessage(bytes({0x02, 0x00}));
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->type, kDcepAck);
}

TEST(Dcep, RejectsMalformed) {
  const std::string header = bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"unknown message type", bytes({0x04})},
      {"request type of an older draft", bytes({0x00, 0x00})},
      {"open header cut short", bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x01, 0x00})},
      {"open type byte only", bytes({0x03})},
      {"label longer than message", header + bytes({0x00, 0x09, 0x00, 0x00}) + "terminal"},
      {"protocol longer than message", header + bytes({0x00, 0x01, 0x00, 0x02}) + "ab"},
      {"huge lengths", header + bytes({0xff, 0xff, 0xff, 0xff}) + "x"},
      {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown unordered type", bytes({0x03, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unordered bit plus junk", bytes({0x03, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<DcepMessage> msg = ParseDcepMessage(tc.data);
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().Message().rfind("data channel message: ", 0), 0u);
  }
  DataChannelOpen tooLong;
  tooLong.label = std::string(65536, 'l');
  EXPECT_FALSE(EncodeDataChannelOpen(tooLong).ok());
  tooLong.label.clear();
  tooLong.protocol = std::string(65536, 'p');
  EXPECT_FALSE(EncodeDataChannelOpen(tooLong).ok());
  tooLong.protocol.resize(65535);
  EXPECT_TRUE(EncodeDataChannelOpen(tooLong).ok());
}

TEST(Ppid, ClassifyAndChoose) {
  struct Case {
    uint32_t ppid;
    PayloadKind kind;
    bool empty, partial;
  };
  const Case cases[] = {
      {50, PayloadKind::kControl, false, false}, {51, PayloadKind::kText, false, false},
      {52, PayloadKind::kBinary, false, true},   {53, PayloadKind::kBinary, false, false},
      {54, PayloadKind::kText, false, true},     {56, PayloadKind::kText, true, false},
      {57, PayloadKind::kBinary, true, false},   {55, PayloadKind::kUnknown, false, false},
      {0, PayloadKind::kUnknown, false, false},  {58, PayloadKind::kUnknown, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.ppid);
    PayloadInfo info = ClassifyPpid(tc.ppid);
    EXPECT_EQ(info.kind, tc.kind);
    EXPECT_EQ(info.empty, tc.empty);
    EXPECT_EQ(info.partial, tc.partial);
  }
  EXPECT_EQ(PpidFor(true, false), kPpidString);
  EXPECT_EQ(PpidFor(true, true), kPpidStringEmpty);
  EXPECT_EQ(PpidFor(false, false), kPpidBinary);
  EXPECT_EQ(PpidFor(false, true), kPpidBinaryEmpty);
}

TEST(Dcep, StreamIdParityFollowsDtlsRole) {
  EXPECT_TRUE(StreamIdMatchesRole(0, true));
  EXPECT_TRUE(StreamIdMatchesRole(2, true));
  EXPECT_FALSE(StreamIdMatchesRole(1, true));
  EXPECT_TRUE(StreamIdMatchesRole(1, false));
  EXPECT_FALSE(StreamIdMatchesRole(4, false));
}

}  // namespace
}  // namespace webrtc::transport
