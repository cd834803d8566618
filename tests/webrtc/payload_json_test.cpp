// The JSON payloads that travel through the signaling room: their exact text, what
// bad payloads yield, and that decoding tolerates what browsers leave out.
#include <gtest/gtest.h>

#include "internal/webrtc/sdp/payload.hpp"

namespace webrtc::sdp {
namespace {

TEST(SessionDescriptionPayload, UnmarshalTable) {
  struct Case {
    const char* name;
    const char* payload;
    SdpType fallback;
    SdpType type;    // when ok
    const char* sdp; // when ok
    const base::Error* fixed;  // expected fixed error, or null
    bool jsonError;
  };
  const Case cases[] = {
      {"offer", R"({"type":"offer","sdp":"v=0\r\n"})", SdpType::kOffer, SdpType::kOffer, "v=0\r\n",
       nullptr, false},
      {"missing type takes fallback", R"({"sdp":"v=0"})", SdpType::kOffer, SdpType::kOffer, "v=0",
       nullptr, false},
      {"empty type takes fallback", R"({"type":"","sdp":"v=0"})", SdpType::kAnswer,
       SdpType::kAnswer, "v=0", nullptr, false},
      {"null type takes fallback", R"({"type":null,"sdp":"v=0"})", SdpType::kOffer,
       SdpType::kOffer, "v=0", nullptr, false},
      {"pranswer", R"({"type":"pranswer","sdp":"x"})", SdpType::kOffer, SdpType::kPranswer, "x",
       nullptr, false},
      {"rollback", R"({"sdp":"x","type":"rollback"})", SdpType::kOffer, SdpType::kRollback, "x",
       nullptr, false},
      {"unknown members ignored", R"({"sdp":"x","extra":[1,2],"type":"answer"})", SdpType::kOffer,
       SdpType::kAnswer, "x", nullptr, false},
      {"capitalised type", R"({"type":"Offer","sdp":"v=0"})", SdpType::kOffer, {}, "",
       &ErrInvalidSdpType, false},
      {"unknown type", R"({"type":"bogus","sdp":"v=0"})", SdpType::kOffer, {}, "",
       &ErrInvalidSdpType, false},
      {"padded type", R"({"type":" offer","sdp":"v=0"})", SdpType::kOffer, {}, "",
       &ErrInvalidSdpType, false},
      {"empty sdp", R"({"type":"offer","sdp":""})", SdpType::kOffer, {}, "", &ErrSdpRequired,
       false},
      {"missing sdp", R"({"type":"offer"})", SdpType::kOffer, {}, "", &ErrSdpRequired, false},
      {"empty sdp wins over bad type", R"({"type":"Offer"})", SdpType::kOffer, {}, "",
       &ErrSdpRequired, false},
      {"json null", "null", SdpType::kOffer, {}, "", &ErrSdpRequired, false},
      {"not json", "v=0\r\n", SdpType::kOffer, {}, "", nullptr, true},
      {"truncated json", R"({"type":"offer","sdp":"v=0)", SdpType::kOffer, {}, "", nullptr, true},
      {"array", R"(["offer"])", SdpType::kOffer, {}, "", nullptr, true},
      {"sdp of wrong type", R"({"type":"offer","sdp":5})", SdpType::kOffer, {}, "", nullptr, true},
      {"type of wrong type", R"({"type":1,"sdp":"v=0"})", SdpType::kOffer, {}, "", nullptr, true},
      {"invalid utf-8", "{\"sdp\":\"\xff\"}", SdpType::kOffer, {}, "", nullptr, true},
      {"empty text", "", SdpType::kOffer, {}, "", nullptr, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<SessionDescriptionInit> r = unmarshalSessionDescription(tc.payload, tc.fallback);
    if (tc.fixed == nullptr && !tc.jsonError) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->type, tc.type);
      EXPECT_EQ(r->sdp, tc.sdp);
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (tc.fixed != nullptr) {
      EXPECT_TRUE(r.error().Is(*tc.fixed)) << r.error().Message();
    } else {
      EXPECT_FALSE(r.error().Is(ErrSdpRequired));
      EXPECT_FALSE(r.error().Is(ErrInvalidSdpType));
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
  EXPECT_EQ(ErrSdpRequired.Message(), "sdp is required");
  EXPECT_EQ(ErrInvalidSdpType.Message(), "invalid sdp type");
}

TEST(SessionDescriptionPayload, MarshalText) {
  base::Result<std::string> s = marshalSessionDescription({SdpType::kAnswer, "v=0\r\no=- 1\r\n"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"({"type":"answer","sdp":"v=0\r\no=- 1\r\n"})");

  s = marshalSessionDescription({SdpType::kUnknown, "x"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"({"type":"unknown","sdp":"x"})");

  s = EncodeSessionDescriptionPayload({"", "x"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"({"sdp":"x"})");

  // Text that cannot be written as JSON is an error, not an exception.
  s = marshalSessionDescription({SdpType::kOffer, "\xc3"});
  EXPECT_FALSE(s.ok());

  for (SdpType t : {SdpType::kOffer, SdpType::kPranswer, SdpType::kAnswer, SdpType::kRollback}) {
    base::Result<std::string> text = marshalSessionDescription({t, "v=0"});
    ASSERT_TRUE(text.ok());
    base::Result<SessionDescriptionInit> back = unmarshalSessionDescription(*text, SdpType::kOffer);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->type, t);
    EXPECT_EQ(SdpTypeFromName(SdpTypeName(t)), t);
  }
  EXPECT_EQ(SdpTypeFromName("unknown"), SdpType::kUnknown);
}

TEST(IceCandidatePayload, MarshalLocalCandidate) {
  IceCandidateInit init;
  init.candidate = "candidate:1 1 udp 2130706431 198.19.1.1 40000 typ host generation 0";
  init.sdpMid = "0";
  init.sdpMLineIndex = 0;
  base::Result<std::string> s = MarshalIceCandidate(init);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            R"({"candidate":"candidate:1 1 udp 2130706431 198.19.1.1 40000 typ host generation 0",)"
            R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");

  s = MarshalIceCandidate(IceCandidateInit{});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");

  init.usernameFragment = "Hx4b";
  init.sdpMLineIndex = 65535;
  s = MarshalIceCandidate(init);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(s->find(R"("sdpMLineIndex":65535,"usernameFragment":"Hx4b"})"), std::string::npos) << *s;

  init.candidate = "\xff";
  EXPECT_FALSE(MarshalIceCandidate(init).ok());
}

TEST(IceCandidatePayload, UnmarshalTable) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* candidate;
    std::optional<std::string> mid;
    std::optional<uint16_t> index;
    std::optional<std::string> ufrag;
  };
  const Case cases[] = {
      {"browser form",
       R"({"candidate":"candidate:1 1 udp 1 198.19.1.2 5 typ host generation 0 ufrag Hx4b",)"
       R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"Hx4b"})",
       true, "candidate:1 1 udp 1 198.19.1.2 5 typ host generation 0 ufrag Hx4b", "0", 0, "Hx4b"},
      {"nulls", R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,)"
                R"("usernameFragment":null})",
       true, "candidate:x", std::nullopt, std::nullopt, std::nullopt},
      {"missing members", R"({"candidate":"candidate:x"})", true, "candidate:x", std::nullopt,
       std::nullopt, std::nullopt},
      {"end of candidates", R"({"candidate":"","sdpMid":"0"})", true, "", "0", std::nullopt,
       std::nullopt},
      {"empty object", "{}", true, "", std::nullopt, std::nullopt, std::nullopt},
      {"json null", "null", true, "", std::nullopt, std::nullopt, std::nullopt},
      {"largest index", R"({"candidate":"c","sdpMLineIndex":65535})", true, "c", std::nullopt,
       65535, std::nullopt},
      {"index too big", R"({"candidate":"c","sdpMLineIndex":65536})", false, "", {}, {}, {}},
      {"negative index", R"({"candidate":"c","sdpMLineIndex":-1})", false, "", {}, {}, {}},
      {"fractional index", R"({"candidate":"c","sdpMLineIndex":0.5})", false, "", {}, {}, {}},
      {"index as text", R"({"candidate":"c","sdpMLineIndex":"0"})", false, "", {}, {}, {}},
      {"candidate as number", R"({"candidate":1})", false, "", {}, {}, {}},
      {"mid as number", R"({"candidate":"c","sdpMid":0})", false, "", {}, {}, {}},
      {"not json", "candidate:1 1 udp", false, "", {}, {}, {}},
      {"array", "[]", false, "", {}, {}, {}},
      {"string", R"("candidate")", false, "", {}, {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<IceCandidateInit> r = UnmarshalIceCandidate(tc.payload);
    if (!tc.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.error().Message().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->candidate, tc.candidate);
    EXPECT_EQ(r->sdpMid, tc.mid);
    EXPECT_EQ(r->sdpMLineIndex, tc.index);
    EXPECT_EQ(r->usernameFragment, tc.ufrag);
  }
}

TEST(IceCandidatePayload, RoundTrip) {
  IceCandidateInit init{"candidate:2 1 udp 5 10.0.0.1 9 typ host", "data", 3, std::nullopt};
  base::Result<std::string> s = MarshalIceCandidate(init);
  ASSERT_TRUE(s.ok());
  base::Result<IceCandidateInit> back = UnmarshalIceCandidate(*s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->candidate, init.candidate);
  EXPECT_EQ(back->sdpMid, init.sdpMid);
  EXPECT_EQ(back->sdpMLineIndex, init.sdpMLineIndex);
  EXPECT_EQ(back->usernameFragment, std::nullopt);
}

}  // namespace
}  // namespace webrtc::sdp
