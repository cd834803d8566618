// STUN and TURN servers from a room: host names looked up on a loop with an
// injected resolver (and "localhost" with the real one), then given to the
// ICE agent, which keeps only addresses a server may have.
#include "internal/webrtc/transport/ice_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/webrtc/transport/ice_transport.hpp"

namespace webrtc::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

bool loopbackOnly(std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; }

boost::asio::awaitable<void> resolveInto(std::vector<IceServerConfig> servers, host_resolver resolve,
                                         base::Duration timeout,
                                         std::shared_ptr<std::promise<std::vector<IceServerConfig>>> out) {
  out->set_value(co_await AsyncResolveIceServers(std::move(servers), std::move(resolve), timeout));
}

// Resolves on `executor` and waits (bounded) for the result.
template <class Executor>
std::optional<std::vector<IceServerConfig>> resolveOn(Executor executor, std::vector<IceServerConfig> servers,
                                                      host_resolver resolve, base::Duration timeout) {
  auto out = std::make_shared<std::promise<std::vector<IceServerConfig>>>();
  auto result = out->get_future();
  boost::asio::co_spawn(executor, resolveInto(std::move(servers), std::move(resolve), timeout, out),
                        boost::asio::detached);
  if (result.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Names answered from a table; a name not in it is never answered, and
// "localhost" goes to the real resolver.
host_resolver fakeResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table), real = LoopHostResolver()](const std::string& host,
                                                                ice_done_func done) -> std::function<void()> {
    if (host == "localhost") return real(host, std::move(done));
    auto it = table.find(host);
    if (it != table.end()) done(it->second);
    return nullptr;
  };
}

// The URLs the ICE agent says it uses, from its debug lines.
std::set<std::string> usedBy(const std::vector<IceServerConfig>& servers, AddressFilter filter) {
  std::mutex mu;
  std::set<std::string> used;
  const std::string marker = "ice server used url=";
  base::SetLogSinkForTest([&](std::string_view line) {
    auto at = line.find(marker);
    if (at == std::string_view::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    used.emplace(line.substr(at + marker.size()));
  });
  IceConfig cfg;
  cfg.servers = servers;
  cfg.addressFilter = std::move(filter);
  auto ice = IceTransport::Create(cfg);
  base::SetLogSinkForTest(nullptr);
  EXPECT_TRUE(ice.ok()) << ice.error().Message();
  if (ice.ok()) ice.value()->Close();
  return used;
}

class IceServers : public ::testing::Test {
 protected:
  void SetUp() override { setenv("AGENT_WEBRTC_DEBUG_LOGS", "1", 1); }
  void TearDown() override { unsetenv("AGENT_WEBRTC_DEBUG_LOGS"); }
};

TEST_F(IceServers, OnlyAddressesAServerMayHaveAreUsed) {
  struct Row {
    std::string url;
    std::string usedByDefault;   // what the agent uses with the default filter; empty: left out
    std::string usedInProcess;   // ... with a filter that admits loopback (in-process tests)
  };
  const std::vector<Row> rows = {
      {"turn:relay.test:3478", "turn:198.19.1.1:3478", "turn:198.19.1.1:3478"},
      {"turn:both.test", "turn:198.19.1.2:3478", "turn:198.19.1.2:3478"},  // loopback listed first
      {"turn:loop.test:3479", "", "turn:127.0.0.1:3479"},
      {"turn:localhost:3480", "", "turn:127.0.0.1:3480"},
      {"turn:linklocal.test", "", ""},
      {"turn:nowhere.test", "", ""},   // no address
      {"turn:never.test", "", ""},     // no answer within the time-out
      {"turn:0.0.0.0", "", ""},
      {"turn:169.254.1.1", "", ""},
      {"turn:224.0.0.1", "", ""},
      {"turn:239.255.255.250:3478", "", ""},
      {"turn:255.255.255.255", "", ""},
      {"turn:127.0.0.1:3481", "", "turn:127.0.0.1:3481"},
      {"turn:198.19.1.3:3478?transport=udp", "turn:198.19.1.3:3478?transport=udp",
       "turn:198.19.1.3:3478?transport=udp"},
      {"stun:stun.test:3478", "stun:198.19.1.4:3478", "stun:198.19.1.4:3478"},
  };
  const host_resolver resolve = fakeResolver({
      {"relay.test", {"198.19.1.1"}},
      {"both.test", {"127.0.0.1", "198.19.1.2"}},
      {"loop.test", {"127.0.0.1"}},
      {"linklocal.test", {"169.254.0.5"}},
      {"nowhere.test", {}},
      {"stun.test", {"198.19.1.4"}},
  });
  std::vector<IceServerConfig> servers;
  std::set<std::string> wantDefault, wantInProcess;
  for (const Row& r : rows) {
    servers.push_back(IceServerConfig{{r.url}, "user", "secret"});
    if (!r.usedByDefault.empty()) wantDefault.insert(r.usedByDefault);
    if (!r.usedInProcess.empty()) wantInProcess.insert(r.usedInProcess);
  }

  auto resolved = resolveOn(base::Loop::Shared().MakeStrand(), servers, resolve, 2s);
  ASSERT_TRUE(resolved) << "the look-ups did not end";
  for (const auto& s : *resolved) {
    ASSERT_EQ(s.urls.size(), 1u);
    EXPECT_EQ(s.urls[0].find(".test"), std::string::npos) << "a name reached the agent: " << s.urls[0];
    EXPECT_EQ(s.username, "user");
    EXPECT_EQ(s.credential, "secret");
  }
  EXPECT_EQ(usedBy(*resolved, DefaultAddressFilter()), wantDefault);
  EXPECT_EQ(usedBy(*resolved, loopbackOnly), wantInProcess);
}

// The same checks on servers given to the agent directly: a name is never
// looked up there (it would block), and literal addresses in ranges no server
// has are left out.
TEST_F(IceServers, TheAgentTakesUsableLiteralsOnly) {
  const std::vector<IceServerConfig> servers = {
      {{"turn:0.0.0.0", "turn:169.254.1.1", "turn:224.0.0.1", "turn:255.255.255.255", "turn:127.0.0.1"}, "u", "p"},
      {{"turn:localhost", "turn:198.19.1.3", "turns:198.19.1.4", "stun:198.19.1.5"}, "u", "p"},
  };
  EXPECT_EQ(usedBy(servers, DefaultAddressFilter()),
            (std::set<std::string>{"turn:198.19.1.3", "stun:198.19.1.5"}));
  EXPECT_EQ(usedBy(servers, loopbackOnly),
            (std::set<std::string>{"turn:127.0.0.1", "turn:198.19.1.3", "stun:198.19.1.5"}));
}

// A look-up whose answer can only come from a later handler on the same
// one-thread loop: the wait for it must leave that thread free.
TEST_F(IceServers, WaitingForANameLeavesTheLoopFree) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  std::atomic<bool> answeredFromLoop{false};
  const host_resolver throughLoop = [&](const std::string&, ice_done_func done) -> std::function<void()> {
    auto timer = std::make_shared<boost::asio::steady_timer>(ioc, 1ms);
    timer->async_wait([timer, done, &answeredFromLoop](const boost::system::error_code&) {
      answeredFromLoop = true;
      done({"198.19.1.6"});
    });
    return nullptr;
  };
  auto resolved = resolveOn(ioc.get_executor(), {IceServerConfig{{"turn:slow.test:3478"}, "u", "p"}},
                            throughLoop, kDeadline);
  work.reset();
  ioc.stop();
  runner.join();

  ASSERT_TRUE(resolved) << "the wait held the loop's only thread";
  EXPECT_TRUE(answeredFromLoop);
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].urls, std::vector<std::string>{"turn:198.19.1.6:3478"});
}

}  // namespace
}  // namespace webrtc::transport
