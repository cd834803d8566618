// Candidate attribute parsing and formatting against the forms browsers and ICE
// libraries really send.
#include <gtest/gtest.h>

#include "internal/webrtc/sdp/candidate.hpp"

namespace webrtc::sdp {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  const char* transport;
  uint32_t priority;
  const char* address;
  uint16_t port;
  const char* type;
  const char* relatedAddress;
  uint16_t relatedPort;
  const char* tcpType;
  const char* ufrag;
};

TEST(CandidateParse, AcceptsRealForms) {
  const ParseCase cases[] = {
      {"chromium udp host", "candidate:2712344435 1 udp 2122260223 198.19.1.2 54321 typ host "
       "generation 0 network-id 1", "udp", 2122260223u, "198.19.1.2", 54321, "host", "", 0, "", ""},
      {"chromium trickled with ufrag", "candidate:2712344435 1 udp 2122260223 198.19.1.2 54321 "
       "typ host generation 0 ufrag Hx4b network-id 1 network-cost 10", "udp", 2122260223u,
       "198.19.1.2", 54321, "host", "", 0, "", "Hx4b"},
      {"chromium tcp active", "candidate:3710427895 1 tcp 1518280447 198.19.1.2 9 typ host "
       "tcptype active generation 0 network-id 1", "tcp", 1518280447u, "198.19.1.2", 9, "host", "",
       0, "active", ""},
      {"mdns host", "candidate:1 1 udp 2113937151 0b5c4f3e-5a4f-4e63-9c7e-2f1d3f2b9a10.local "
       "50000 typ host generation 0 ufrag abcd network-cost 999", "udp", 2113937151u,
       "0b5c4f3e-5a4f-4e63-9c7e-2f1d3f2b9a10.local", 50000, "host", "", 0, "", "abcd"},
      {"srflx with related address", "candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ "
       "srflx raddr 198.19.1.2 rport 54321 generation 0", "udp", 1677729535u, "203.0.113.7", 61000,
       "srflx", "198.19.1.2", 54321, "", ""},
      {"relay hidden related address", "candidate:5 1 udp 41885439 203.0.113.9 3478 typ relay raddr "
       "0.0.0.0 rport 0", "udp", 41885439u, "203.0.113.9", 3478, "relay", "0.0.0.0", 0, "", ""},
      {"upper-case transport and a= prefix, CRLF", "a=candidate:0 1 UDP 2122252543 198.19.1.2 51234 "
       "typ host\r\n", "udp", 2122252543u, "198.19.1.2", 51234, "host", "", 0, "", ""},
      {"ipv6 host", "candidate:7 1 udp 2122197247 2001:db8::1 40000 typ host", "udp", 2122197247u,
       "2001:db8::1", 40000, "host", "", 0, "", ""},
      {"max priority and port", "candidate:a+/Z 256 udp 4294967295 10.0.0.1 65535 typ prflx", "udp",
       4294967295u, "10.0.0.1", 65535, "prflx", "", 0, "", ""},
  };
  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Result<Candidate> c = ParseCandidate(tc.text);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->transport, tc.transport);
    EXPECT_EQ(c->priority, tc.priority);
    EXPECT_EQ(c->address, tc.address);
    EXPECT_EQ(c->port, tc.port);
    EXPECT_EQ(c->type, tc.type);
    EXPECT_EQ(c->relatedAddress, tc.relatedAddress);
    EXPECT_EQ(c->relatedPort, tc.relatedPort);
    EXPECT_EQ(c->tcpType, tc.tcpType);
    EXPECT_EQ(c->Ufrag(), tc.ufrag);
  }
}

TEST(CandidateParse, KeepsExtensionsInOrderAndFlagsMdns) {
  base::Result<Candidate> c = ParseCandidate(
      "candidate:1 1 udp 2113937151 host-1.local 50000 typ host generation 0 ufrag abcd "
      "network-id 2 network-cost 10");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(c->extensions.size(), 4u);
  EXPECT_EQ(c->extensions[0], (std::pair<std::string, std::string>{"generation", "0"}));
  EXPECT_EQ(c->extensions[3], (std::pair<std::string, std::string>{"network-cost", "10"}));
  EXPECT_EQ(c->Extension("network-id"), "2");
  EXPECT_EQ(c->Extension("missing"), "");
  EXPECT_TRUE(c->IsMdns());
  EXPECT_TRUE(c->IsUdp());
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->foundation, "1");

  base::Result<Candidate> plain = ParseCandidate("candidate:1 1 udp 1 10.0.0.1 1 typ host");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->IsMdns());
}

TEST(CandidateParse, RejectsMalformed) {
  using namespace std::string_view_literals;
  const std::string_view bad[] = {
      "",
      "candidate:",
      "1 1 udp 2122260223 198.19.1.2 54321 typ host",             // no prefix
      "candidate:1 1 udp 2122260223 198.19.1.2 54321 typ",         // no type
      "candidate:1 1 udp 2122260223 198.19.1.2 54321 type host",   // "type" is not "typ"
      "candidate:1 0 udp 1 198.19.1.2 1 typ host",                 // component 0
      "candidate:1 257 udp 1 198.19.1.2 1 typ host",               // component too big
      "candidate:1 1 udp 4294967296 198.19.1.2 1 typ host",        // priority overflow
      "candidate:1 1 udp -1 198.19.1.2 1 typ host",                // negative priority
      "candidate:1 1 udp 1 198.19.1.2 65536 typ host",             // port overflow
      "candidate:1 1 udp 1 198.19.1.2 +5 typ host",                // sign in port
      "candidate:1 1 udp 1 bad/host 1 typ host",                   // bad address
      "candidate:1 1 udp 1 198.19.1.2 1 typ host generation",      // extension without value
      "candidate:1 1 udp 1 198.19.1.2 1 typ srflx rport 5",        // rport without raddr
      "candidate:1 1 udp 1 198.19.1.2 1 typ srflx raddr x/y rport 5",
      "candidate:1 1 udp 1 198.19.1.2 1 typ srflx raddr 1.2.3.4 rport 70000",
      "candidate:not-ice-chars 1 udp 1 1.2.3.4 1 typ host",        // foundation charset
      "candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 1 typ host",  // 33 chars
      "candidate:1 1 u;dp 1 1.2.3.4 1 typ host",
      // Line breaks and NULs inside an extension value: formatting moves the value to the end
      // of the line, where a line break would be cut off and the candidate read back changed.
      "candidate:1 1 tcp 1 1.2.3.4 9 typ host x ho\0\n tcptype active"sv,
      "candidate:1 1 udp 1 1.2.3.4 9 typ host x a\rb"sv,
      "candidate:1 1 udp 1 1.2.3.4 9 typ host x a\nb generation 0"sv,
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    base::Result<Candidate> c = ParseCandidate(text);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message().rfind("invalid candidate: ", 0), 0u) << c.error().Message();
  }
}

TEST(CandidateFormat, RoundTripsThroughParse) {
  const char* texts[] = {
      "candidate:2712344435 1 udp 2122260223 198.19.1.2 54321 typ host generation 0 ufrag Hx4b "
      "network-id 1 network-cost 10",
      "candidate:3710427895 1 tcp 1518280447 198.19.1.2 9 typ host tcptype active generation 0 "
      "network-id 1",
      "candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 198.19.1.2 rport "
      "54321 generation 0",
      "candidate:1 1 udp 1 10.0.0.1 0 typ host",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    base::Result<Candidate> c = ParseCandidate(text);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(FormatCandidate(*c), text);
  }
}

TEST(CandidateFormat, NormalisesCaseAndOrder) {
  // tcptype before the related address and an upper-case transport come back in
  // the canonical order and case.
  base::Result<Candidate> c = ParseCandidate(
      "a=candidate:9 1 TCP 5 203.0.113.7 9 typ SRFLX tcptype Passive raddr 198.19.1.2 rport 7");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(FormatCandidate(*c),
            "candidate:9 1 tcp 5 203.0.113.7 9 typ srflx raddr 198.19.1.2 rport 7 tcptype passive");

  Candidate built;
  built.foundation = "f1";
  built.transport = "udp";
  built.priority = 2130706431;
  built.address = "198.19.1.1";
  built.port = 40000;
  built.type = "host";
  EXPECT_EQ(FormatCandidate(built), "candidate:f1 1 udp 2130706431 198.19.1.1 40000 typ host");
}

}  // namespace
}  // namespace webrtc::sdp
