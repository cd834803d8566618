// Session description parsing against browsers' real offer shapes, the errors for
// unusable descriptions, and answers/offers built here read back by the parser.
#include <gtest/gtest.h>

#include <string>

#include "internal/webrtc/sdp/sdp.hpp"

namespace webrtc::sdp {
namespace {

constexpr const char* kFingerprint =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// A data-channel-only offer as Chromium 156 sends it (trailing CRLF included).
std::string chromiumOffer() {
  return std::string(
             "v=0\r\n"
             "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
             "s=-\r\n"
             "t=0 0\r\n"
             "a=group:BUNDLE 0\r\n"
             "a=extmap-allow-mixed\r\n"
             "a=msid-semantic: WMS\r\n"
             "m=application 54321 UDP/DTLS/SCTP webrtc-datachannel\r\n"
             "c=IN IP4 198.19.1.2\r\n"
             "a=candidate:2712344435 1 udp 2122260223 198.19.1.2 54321 typ host generation 0 "
             "network-id 1\r\n"
             "a=candidate:3710427895 1 tcp 1518280447 198.19.1.2 9 typ host tcptype active "
             "generation 0 network-id 1\r\n"
             "a=ice-ufrag:Hx4b\r\n"
             "a=ice-pwd:RJ9xkSxB6a2qF3m0eVQ0Pq7a\r\n"
             "a=ice-options:trickle\r\n"
             "a=fingerprint:sha-256 ") +
         kFingerprint +
         "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

// Firefox's shape: LF line ends here, fingerprint at session level, upper-case
// transports, end-of-candidates, a huge max-message-size.
std::string firefoxOffer() {
  return std::string(
             "v=0\n"
             "o=mozilla...THIS_IS_SDPARTA-128.0 7059571352563186541 0 IN IP4 0.0.0.0\n"
             "s=-\n"
             "t=0 0\n"
             "a=fingerprint:sha-256 ") +
         kFingerprint +
         "\n"
         "a=group:BUNDLE 0\n"
         "a=ice-options:trickle\n"
         "a=msid-semantic:WMS *\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
         "c=IN IP4 0.0.0.0\n"
         "a=candidate:0 1 UDP 2122252543 198.19.1.2 51234 typ host\n"
         "a=candidate:1 1 TCP 2105524479 198.19.1.2 9 typ host tcptype active\n"
         "a=sendrecv\n"
         "a=end-of-candidates\n"
         "a=ice-pwd:4e1d2b0cd5e8a1e7a4f5b3c2d1e0f9a8\n"
         "a=ice-ufrag:7c1e2a3b\n"
         "a=mid:0\n"
         "a=setup:actpass\n"
         "a=sctp-port:5000\n"
         "a=max-message-size:1073741823\n";
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string digestBytes() {
  base::Result<std::string> d = ParseFingerprintValue(kFingerprint);
  EXPECT_TRUE(d.ok());
  return *d;
}

TEST(SdpParse, ChromiumOffer) {
  base::Result<SessionDescription> d = ParseSessionDescription(chromiumOffer());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->origin.sessionId, "4611731400430051336");
  EXPECT_EQ(d->bundleMids, std::vector<std::string>{"0"});
  ASSERT_EQ(d->media.size(), 1u);
  const MediaSection& m = d->DataChannel();
  EXPECT_TRUE(m.IsDataChannel());
  EXPECT_FALSE(m.rejected);
  EXPECT_EQ(m.port, 54321);
  EXPECT_EQ(m.mid, "0");
  EXPECT_EQ(m.iceUfrag, "Hx4b");
  EXPECT_EQ(m.icePwd, "RJ9xkSxB6a2qF3m0eVQ0Pq7a");
  EXPECT_EQ(m.iceOptions, std::vector<std::string>{"trickle"});
  EXPECT_EQ(m.fingerprint.algorithm, "sha-256");
  EXPECT_EQ(m.fingerprint.value, kFingerprint);
  EXPECT_TRUE(FingerprintMatches(m.fingerprint, digestBytes()));
  EXPECT_EQ(m.setup, "actpass");
  EXPECT_EQ(AnswerSetup(m.setup), "active");
  EXPECT_EQ(m.sctpPort, 5000);
  EXPECT_EQ(m.maxMessageSize, 262144u);
  ASSERT_EQ(m.candidates.size(), 2u);
  EXPECT_EQ(m.candidates[0].transport, "udp");
  EXPECT_EQ(m.candidates[1].tcpType, "active");
  EXPECT_FALSE(m.endOfCandidates);
  EXPECT_EQ(m.invalidCandidates, 0u);
}

TEST(SdpParse, FirefoxOfferTakesSessionLevelAttributes) {
  base::Result<SessionDescription> d = ParseSessionDescription(firefoxOffer());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const MediaSection& m = d->DataChannel();
  EXPECT_EQ(m.fingerprint.value, kFingerprint);   // from session level
  EXPECT_EQ(m.iceOptions, std::vector<std::string>{"trickle"});
  EXPECT_EQ(m.iceUfrag, "7c1e2a3b");
  EXPECT_EQ(m.maxMessageSize, 1073741823u);
  EXPECT_TRUE(m.endOfCandidates);
  ASSERT_EQ(m.candidates.size(), 2u);
  EXPECT_EQ(m.candidates[0].transport, "udp");
  EXPECT_EQ(m.candidates[1].transport, "tcp");
}

TEST(SdpParse, DefaultsAndOlderForms) {
  // No sctp-port and no max-message-size: RFC 8841 defaults.
  std::string bare = replace(replace(chromiumOffer(), "a=sctp-port:5000\r\n", ""),
                             "a=max-message-size:262144\r\n", "");
  base::Result<SessionDescription> d = ParseSessionDescription(bare);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DataChannel().sctpPort, kDefaultSctpPort);
  EXPECT_EQ(d->DataChannel().maxMessageSize, kDefaultMaxMessageSize);

  // max-message-size 0 means "no limit" and is kept as 0.
  d = ParseSessionDescription(replace(chromiumOffer(), "max-message-size:262144",
                                      "max-message-size:0"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->DataChannel().maxMessageSize, 0u);

  // The older m-line with the SCTP port as its format and a=sctpmap.
  std::string legacy = replace(
      replace(chromiumOffer(), "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5001"),
      "a=sctp-port:5000\r\n", "a=sctpmap:5001 webrtc-datachannel 1024\r\n");
  d = ParseSessionDescription(legacy);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->DataChannel().IsLegacyDataChannel());
  EXPECT_EQ(d->DataChannel().sctpPort, 5001);

  // Without a=sctpmap the format itself is the port.
  d = ParseSessionDescription(replace(replace(chromiumOffer(), "UDP/DTLS/SCTP webrtc-datachannel",
                                              "DTLS/SCTP 5002"),
                                      "a=sctp-port:5000\r\n", ""));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DataChannel().sctpPort, 5002);

  // Missing setup stays empty; answered as the DTLS client.
  d = ParseSessionDescription(replace(chromiumOffer(), "a=setup:actpass\r\n", ""));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->DataChannel().setup, "");
  EXPECT_EQ(AnswerSetup(d->DataChannel().setup), "active");
}

TEST(SdpParse, MediaSectionsAndPortZeroAreRejectedNotFatal) {
  std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:1\r\n"
      "a=ice-ufrag:Hx4b\r\n"
      "a=ice-pwd:RJ9xkSxB6a2qF3m0eVQ0Pq7a\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  std::string deadData =
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:2\r\n";
  base::Result<SessionDescription> d = ParseSessionDescription(
      replace(chromiumOffer(), "m=application", audio + deadData + "m=application"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_EQ(d->media.size(), 3u);
  EXPECT_EQ(d->dataChannelIndex, 2u);
  EXPECT_TRUE(d->media[0].rejected);
  EXPECT_EQ(d->media[0].media, "audio");
  EXPECT_TRUE(d->media[1].rejected);
  EXPECT_FALSE(d->media[2].rejected);
  EXPECT_EQ(d->DataChannel().mid, "0");

  // A second data section after the first usable one is refused too.
  d = ParseSessionDescription(chromiumOffer() +
                              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:9\r\n");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->dataChannelIndex, 0u);
  EXPECT_TRUE(d->media[1].rejected);
}

TEST(SdpParse, Errors) {
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;
  };
  const std::string offer = chromiumOffer();
  const Case cases[] = {
      {"empty", "", "sdp: missing v= line"},
      {"no version line", replace(offer, "v=0\r\n", ""), "sdp: missing v= line"},
      {"other version", replace(offer, "v=0", "v=1"), "sdp: unsupported version"},
      {"garbage line", replace(offer, "s=-", "hello"), "sdp: invalid line"},
      {"only media", replace(offer, "m=application 54321 UDP/DTLS/SCTP webrtc-datachannel",
                             "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "sdp: no data channel media section"},
      {"data port 0", replace(offer, "m=application 54321", "m=application 0"),
       "sdp: no data channel media section"},
      {"wrong proto", replace(offer, "UDP/DTLS/SCTP webrtc-datachannel", "RTP/AVP 0"),
       "sdp: no data channel media section"},
      {"wrong format", replace(offer, "UDP/DTLS/SCTP webrtc-datachannel", "UDP/DTLS/SCTP bogus"),
       "sdp: no data channel media section"},
      {"bad m-line port", replace(offer, "m=application 54321", "m=application 99999"),
       "sdp: invalid m= line port"},
      {"short m-line", replace(offer, "m=application 54321 UDP/DTLS/SCTP webrtc-datachannel",
                               "m=application 9"),
       "sdp: invalid m= line"},
      {"no ufrag", replace(offer, "a=ice-ufrag:Hx4b\r\n", ""), "sdp: missing ice-ufrag"},
      {"no pwd", replace(offer, "a=ice-pwd:RJ9xkSxB6a2qF3m0eVQ0Pq7a\r\n", ""),
       "sdp: missing ice-pwd"},
      {"short ufrag", replace(offer, "ice-ufrag:Hx4b", "ice-ufrag:Hx4"), "sdp: invalid ice-ufrag"},
      {"short pwd", replace(offer, "ice-pwd:RJ9xkSxB6a2qF3m0eVQ0Pq7a", "ice-pwd:short"),
       "sdp: invalid ice-pwd"},
      {"ufrag bad chars", replace(offer, "ice-ufrag:Hx4b", "ice-ufrag:Hx 4b"),
       "sdp: invalid ice-ufrag"},
      {"no fingerprint", replace(offer, std::string("a=fingerprint:sha-256 ") + kFingerprint + "\r\n",
                                 ""),
       "sdp: missing fingerprint"},
      {"sha-1 only", replace(offer, std::string("sha-256 ") + kFingerprint,
                             "sha-1 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64"),
       "sdp: unsupported fingerprint algorithm sha-1"},
      {"short digest", replace(offer, kFingerprint, "6B:8B:F0"), "sdp: invalid fingerprint"},
      {"non-hex digest", replace(offer, "6B:8B", "6G:8B"), "sdp: invalid fingerprint"},
      {"fingerprint without value", replace(offer, std::string(" ") + kFingerprint, ""),
       "sdp: invalid fingerprint attribute"},
      {"mid with separator", replace(offer, "a=mid:0", "a=mid:0;1"), "sdp: invalid mid"},
      {"empty mid", replace(offer, "a=mid:0", "a=mid:"), "sdp: invalid mid"},
      {"control byte in m-line", replace(offer, "webrtc-datachannel", "webrtc-datachannel\x01"),
       "sdp: invalid m= line"},
      {"bad setup", replace(offer, "setup:actpass", "setup:sideways"), "sdp: invalid setup sideways"},
      {"bad sctp-port", replace(offer, "sctp-port:5000", "sctp-port:0"), "sdp: invalid sctp-port"},
      {"bad max-message-size", replace(offer, "max-message-size:262144", "max-message-size:-1"),
       "sdp: invalid max-message-size"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<SessionDescription> d = ParseSessionDescription(tc.sdp);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), tc.error);
  }
}

TEST(SdpParse, UnreadableCandidateIsLeftOutNotFatal) {
  // An IPv6 address with a zone and a truncated line: both skipped and counted.
  std::string sdp = replace(chromiumOffer(), "a=ice-ufrag:",
                            "a=candidate:9 1 udp 1 fe80::1%eth0 5 typ host\r\n"
                            "a=candidate:10 1 udp 2122260223 198.19.1.2\r\na=ice-ufrag:");
  base::Result<SessionDescription> d = ParseSessionDescription(sdp);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DataChannel().candidates.size(), 2u);
  EXPECT_EQ(d->DataChannel().invalidCandidates, 2u);
}

TEST(SdpParse, PicksSha256AmongSeveralFingerprints) {
  std::string sdp = replace(chromiumOffer(), "a=fingerprint:sha-256",
                            "a=fingerprint:sha-1 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:"
                            "DC:B8:5F:64\r\na=fingerprint:SHA-256");
  base::Result<SessionDescription> d = ParseSessionDescription(sdp);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DataChannel().fingerprint.algorithm, "sha-256");
  EXPECT_TRUE(FingerprintMatches(d->DataChannel().fingerprint, digestBytes()));
}

TEST(Fingerprint, FormatParseAndMatch) {
  std::string digest = digestBytes();
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(FormatFingerprintValue(digest), kFingerprint);
  EXPECT_EQ(FormatFingerprintValue(std::string("\x00\xff", 2)), "00:FF");
  base::Result<std::string> lower = ParseFingerprintValue("0a:ff");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(*lower, std::string("\x0a\xff", 2));
  for (const char* bad : {"", "0", "0a:", "0a:f", "0a-ff", "0aff", ":0a", "0a::ff", "zz"}) {
    EXPECT_FALSE(ParseFingerprintValue(bad).ok()) << bad;
  }
  Fingerprint fp{"sha-256", kFingerprint};
  EXPECT_TRUE(FingerprintMatches(fp, digest));
  std::string other = digest;
  other[31] ^= 1;
  EXPECT_FALSE(FingerprintMatches(fp, other));
  EXPECT_FALSE(FingerprintMatches(Fingerprint{"sha-1", kFingerprint}, digest));
  EXPECT_FALSE(FingerprintMatches(fp, digest.substr(0, 20)));
}

TEST(AnswerSetupRole, Table) {
  EXPECT_EQ(AnswerSetup("actpass"), "active");
  EXPECT_EQ(AnswerSetup(""), "active");
  EXPECT_EQ(AnswerSetup("active"), "passive");
  EXPECT_EQ(AnswerSetup("passive"), "active");
  EXPECT_EQ(AnswerSetup("holdconn"), "");
}

Candidate hostCandidate(const char* foundation, const char* address, uint16_t port,
                        uint32_t priority) {
  Candidate c;
  c.foundation = foundation;
  c.transport = "udp";
  c.priority = priority;
  c.address = address;
  c.port = port;
  c.type = "host";
  c.extensions = {{"generation", "0"}};
  return c;
}

AnswerParams answerFor(const std::string& offerText) {
  base::Result<SessionDescription> offer = ParseSessionDescription(offerText);
  EXPECT_TRUE(offer.ok()) << offer.error().Message();
  AnswerParams p;
  p.offer = *offer;
  p.sessionId = "123456789";
  p.iceUfrag = "AgEn";
  p.icePwd = "abcdefghijklmnopqrstuvwx";
  p.fingerprint = Fingerprint{"sha-256", kFingerprint};
  p.candidates = {hostCandidate("1", "198.19.1.1", 40000, 2130706431),
                  hostCandidate("2", "10.1.2.3", 40001, 2130706430)};
  p.endOfCandidates = true;
  return p;
}

TEST(SdpBuild, AnswerToChromiumOffer) {
  std::string answer = BuildAnswer(answerFor(chromiumOffer()));
  const std::string expected =
      "v=0\r\n"
      "o=- 123456789 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 198.19.1.1\r\n"
      "a=candidate:1 1 udp 2130706431 198.19.1.1 40000 typ host generation 0\r\n"
      "a=candidate:2 1 udp 2130706430 10.1.2.3 40001 typ host generation 0\r\n"
      "a=ice-ufrag:AgEn\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 " +
      std::string(kFingerprint) +
      "\r\n"
      "a=setup:active\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(answer, expected);

  // And it reads back as a usable description.
  base::Result<SessionDescription> d = ParseSessionDescription(answer);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DataChannel().setup, "active");
  EXPECT_EQ(d->DataChannel().candidates.size(), 2u);
  EXPECT_TRUE(d->DataChannel().endOfCandidates);
}

TEST(SdpBuild, AnswerBeforeAnyCandidateUsesPlaceholderAddress) {
  AnswerParams p = answerFor(chromiumOffer());
  p.candidates.clear();
  p.endOfCandidates = false;
  p.sessionId.clear();  // a random one is made up
  std::string answer = BuildAnswer(p);
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("a=end-of-candidates"), std::string::npos);
  base::Result<SessionDescription> d = ParseSessionDescription(answer);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_FALSE(d->origin.sessionId.empty());
  EXPECT_NE(d->origin.sessionId, "123456789");
}

TEST(SdpBuild, AnswerMirrorsSectionsAndRejectsMedia) {
  std::string offer = replace(chromiumOffer(), "a=group:BUNDLE 0", "a=group:BUNDLE 1 0");
  offer = replace(offer, "m=application",
                  "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
                  "m=application");
  offer = replace(offer, "a=mid:0", "a=mid:data");
  offer = replace(offer, "BUNDLE 1 0", "BUNDLE 1 data");
  std::string answer = BuildAnswer(answerFor(offer));
  EXPECT_NE(answer.find("a=group:BUNDLE data\r\n"), std::string::npos) << answer;
  size_t audio = answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111 63\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n");
  size_t data = answer.find("m=application 40000 UDP/DTLS/SCTP webrtc-datachannel");
  ASSERT_NE(audio, std::string::npos) << answer;
  ASSERT_NE(data, std::string::npos) << answer;
  EXPECT_LT(audio, data);
  base::Result<SessionDescription> d = ParseSessionDescription(answer);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_EQ(d->media.size(), 2u);
  EXPECT_TRUE(d->media[0].rejected);
  EXPECT_EQ(d->DataChannel().mid, "data");

  // No BUNDLE in the offer: none in the answer.
  std::string unbundled = BuildAnswer(answerFor(replace(chromiumOffer(), "a=group:BUNDLE 0\r\n", "")));
  EXPECT_EQ(unbundled.find("a=group:"), std::string::npos);
}

TEST(SdpBuild, AnswerToOlderFormKeepsThatForm) {
  std::string offer = replace(
      replace(chromiumOffer(), "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"),
      "a=sctp-port:5000\r\n", "a=sctpmap:5000 webrtc-datachannel 1024\r\n");
  std::string answer = BuildAnswer(answerFor(offer));
  EXPECT_NE(answer.find("m=application 40000 DTLS/SCTP 5000\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("a=sctp-port"), std::string::npos);
  base::Result<SessionDescription> d = ParseSessionDescription(answer);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->DataChannel().IsLegacyDataChannel());
  EXPECT_EQ(d->DataChannel().sctpPort, 5000);
}

TEST(SdpBuild, OfferRoundTrip) {
  OfferParams p;
  p.sessionId = "42";
  p.iceUfrag = "OfFr";
  p.icePwd = "0123456789abcdefghijklmn";
  p.fingerprint = Fingerprint{"sha-256", kFingerprint};
  p.sctpPort = 5001;
  p.maxMessageSize = 1 << 20;
  Candidate relay = hostCandidate("3", "203.0.113.5", 3478, 5);
  relay.type = "relay";
  relay.relatedAddress = "198.19.1.1";
  relay.relatedPort = 40000;
  p.candidates = {relay, hostCandidate("1", "198.19.1.1", 40000, 2130706431)};
  std::string offer = BuildOffer(p);
  base::Result<SessionDescription> d = ParseSessionDescription(offer);
  ASSERT_TRUE(d.ok()) << d.error().Message() << offer;
  const MediaSection& m = d->DataChannel();
  EXPECT_EQ(d->bundleMids, std::vector<std::string>{"0"});
  EXPECT_EQ(m.mid, "0");
  EXPECT_EQ(m.setup, "actpass");
  EXPECT_EQ(m.iceUfrag, "OfFr");
  EXPECT_EQ(m.icePwd, "0123456789abcdefghijklmn");
  EXPECT_EQ(m.sctpPort, 5001);
  EXPECT_EQ(m.maxMessageSize, 1u << 20);
  EXPECT_EQ(m.port, 40000);  // the highest-priority candidate is the default one
  ASSERT_EQ(m.candidates.size(), 2u);
  EXPECT_EQ(FormatCandidate(m.candidates[0]), FormatCandidate(relay));
  EXPECT_FALSE(m.endOfCandidates);

  // An answer built from our own offer, parsed back.
  AnswerParams a = answerFor(offer);
  a.setup = std::string(AnswerSetup(m.setup));
  base::Result<SessionDescription> ans = ParseSessionDescription(BuildAnswer(a));
  ASSERT_TRUE(ans.ok()) << ans.error().Message();
  EXPECT_EQ(ans->DataChannel().mid, "0");
  EXPECT_EQ(ans->DataChannel().setup, "active");
}

}  // namespace
}  // namespace webrtc::sdp
