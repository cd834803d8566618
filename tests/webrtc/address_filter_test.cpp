// The candidate address filter over raw bytes and text, and the interface listing
// that feeds ICE its local addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "internal/webrtc/transport/address_filter.hpp"

namespace webrtc::transport {
namespace {

TEST(AddressFilter, RawBytesTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool allowed;
  };
  const std::vector<uint8_t> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto mapped = [&](std::vector<uint8_t> v4) {
    std::vector<uint8_t> out = mappedPrefix;
    out.insert(out.end(), v4.begin(), v4.end());
    return out;
  };
  const Case cases[] = {
      {"private v4", {192, 168, 1, 10}, true},
      {"test net", {198, 19, 1, 1}, true},
      {"benchmark net", {198, 18, 0, 1}, false},
      {"benchmark net top", {198, 18, 255, 255}, false},
      {"198.17 is fine", {198, 17, 255, 255}, true},
      {"198.20 is fine", {198, 20, 0, 0}, true},
      {"loopback", {127, 0, 0, 1}, false},
      {"loopback range", {127, 255, 255, 254}, false},
      {"any", {0, 0, 0, 0}, true},
      {"mapped private", mapped({10, 0, 0, 1}), true},
      {"mapped loopback", mapped({127, 0, 0, 1}), false},
      {"mapped benchmark", mapped({198, 18, 3, 4}), false},
      {"mapped test net", mapped({198, 19, 3, 4}), true},
      {"v6 loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"v6 global", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"v4-compatible (not mapped)", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, false},
      {"mapped prefix wrong", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 0, 0, 1}, false},
      {"empty", {}, false},
      {"5 bytes", {10, 0, 0, 1, 0}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(AddressAllowed(tc.bytes), tc.allowed);
    EXPECT_EQ(DefaultAddressFilter()(tc.bytes), tc.allowed);
  }
}

TEST(AddressFilter, TextTable) {
  const AddressFilter filter = DefaultAddressFilter();
  struct Case {
    const char* text;
    bool allowed;
  };
  const Case cases[] = {
      {"198.19.1.1", true},   {"198.18.1.1", false}, {"127.0.0.1", false},
      {"10.20.30.40", true},  {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", false},
      {"::1", false},         {"fe80::1", false},    {"host.local", false},
      {"", false},            {"198.19.1", false},   {"198.19.1.1 ", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(AddressTextAllowed(filter, tc.text), tc.allowed) << tc.text;
  }
  EXPECT_FALSE(AddressTextAllowed(AddressFilter{}, "10.0.0.1"));
}

// Remote candidates: never the unspecified, link-local, multicast or
// broadcast ranges; loopback only where the local filter takes loopback too.
TEST(AddressFilter, RemoteCandidateAddresses) {
  const AddressFilter loopbackOnly = [](std::span<const uint8_t> ip) {
    return (ip.size() == 4 && ip[0] == 127) || (ip.size() == 16 && ip[15] == 1 && ip[0] == 0);
  };
  struct Case {
    const char* text;
    bool byDefault;
    bool withLoopbackFilter;
  };
  const Case cases[] = {
      {"198.19.1.2", true, true},        {"10.0.0.7", true, true},         {"2001:db8::7", true, true},
      {"127.0.0.1", false, true},        {"127.9.9.9", false, true},       {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"0.0.0.0", false, false},        {"0.1.2.3", false, false},
      {"::", false, false},              {"169.254.10.20", false, false},  {"fe80::1", false, false},
      {"febf::1", false, false},         {"224.0.0.251", false, false},    {"239.255.255.250", false, false},
      {"255.255.255.255", false, false}, {"ff02::fb", false, false},       {"::ffff:169.254.1.1", false, false},
      {"host.local", true, true},  // names: the mDNS rule decides
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(RemoteAddressUsable(tc.text, DefaultAddressFilter()), tc.byDefault) << tc.text;
    EXPECT_EQ(RemoteAddressUsable(tc.text, loopbackOnly), tc.withLoopbackFilter) << tc.text;
  }
  EXPECT_TRUE(RemoteAddressUsable("127.0.0.1", AddressFilter{}));
}

bool contains(const std::vector<LocalAddress>& list, const std::string& address) {
  return std::any_of(list.begin(), list.end(),
                     [&](const LocalAddress& a) { return a.address == address; });
}

TEST(LocalAddresses, HonoursTheInjectedFilter) {
  // Loopback exists in every namespace; the default filter keeps it out, a test
  // filter that allows only loopback lets it (and nothing else) in.
  std::vector<LocalAddress> defaults = LocalAddresses(DefaultAddressFilter());
  EXPECT_FALSE(contains(defaults, "127.0.0.1"));
  for (const LocalAddress& a : defaults) {
    EXPECT_TRUE(AddressTextAllowed(DefaultAddressFilter(), a.address)) << a.address;
    EXPECT_FALSE(a.ipv6);
  }

  std::vector<LocalAddress> loopbackOnly = LocalAddresses([](std::span<const uint8_t> ip) {
    return ip.size() == 4 && ip[0] == 127;
  });
  ASSERT_TRUE(contains(loopbackOnly, "127.0.0.1"));
  for (const LocalAddress& a : loopbackOnly) {
    EXPECT_EQ(a.address.rfind("127.", 0), 0u) << a.address;
    EXPECT_FALSE(a.interfaceName.empty());
  }

  std::vector<LocalAddress> sixes = LocalAddresses([](std::span<const uint8_t> ip) {
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.size() == 16 && std::equal(ip.begin(), ip.end(), kLoop6);
  });
  for (const LocalAddress& a : sixes) {  // ::1 may be absent where IPv6 is off
    EXPECT_EQ(a.address, "::1");
    EXPECT_TRUE(a.ipv6);
  }

  EXPECT_TRUE(LocalAddresses([](std::span<const uint8_t>) { return false; }).empty());
  EXPECT_TRUE(LocalAddresses(AddressFilter{}).empty());

  // No address twice, whatever the filter lets through.
  std::vector<LocalAddress> all = LocalAddresses([](std::span<const uint8_t>) { return true; });
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i].address, all[j].address);
  }
}

}  // namespace
}  // namespace webrtc::transport
