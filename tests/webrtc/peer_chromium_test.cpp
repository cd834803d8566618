// Interop with headless Chromium: Chromium offers a data channel labelled
// "terminal", the agent's peer answers. Chromium and the agent run in two
// network namespaces this test makes, joined by a veth pair on 198.19.1.0/24
// (no route out), with the agent's real address filter. The browser side is driven by
// browser/interop.mjs; the agent side is this same binary started again in
// helper mode (WEBRTC_TEST_AGENT_HELPER=1), speaking JSON lines.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/peer.hpp"
#include "tests/support/process.hpp"
#include "tests/webrtc/peer_agent_helper.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// ---- the tests ----

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces joined by a veth pair: the app's end (Chromium) 198.19.1.2,
// the agent's end 198.19.1.1, and no route anywhere else. (Both ends in one
// namespace would not do: libnice's packets between two local addresses of
// different veth ends stay queued.) Removed with everything still running in them.
class TestNamespaces {
 public:
  TestNamespaces() {
    static std::atomic<int> counter{0};
    std::string id = std::to_string(getpid()) + "-" + std::to_string(counter++);
    app_ = "webrtc-ice-app-" + id;
    agent_ = "webrtc-ice-agent-" + id;
    ok_ = run("ip netns add " + app_) && run("ip netns add " + agent_) && run(in(app_, "ip link set lo up")) &&
          run(in(agent_, "ip link set lo up")) && run(in(app_, "ip link add veth-b type veth peer name veth-a")) &&
          run(in(app_, "ip link set veth-a netns " + agent_)) &&
          run(in(app_, "ip addr add 198.19.1.2/24 dev veth-b")) &&
          run(in(agent_, "ip addr add 198.19.1.1/24 dev veth-a")) && run(in(app_, "ip link set veth-b up")) &&
          run(in(agent_, "ip link set veth-a up"));
  }
  ~TestNamespaces() {
    for (const auto& ns : {app_, agent_}) {
      run("for p in $(ip netns pids " + ns + "); do kill -9 $p; done");
      run("ip netns del " + ns);
    }
  }
  bool ok() const { return ok_; }
  const std::string& app() const { return app_; }
  const std::string& agent() const { return agent_; }

 private:
  static std::string in(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }
  std::string app_, agent_;
  bool ok_ = false;
};

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Outcome {
  bool skipped = false;
  std::string skipReason;
  int code = -1;
  json result;
  std::string output;
};

Outcome runScenario(const std::string& scenario) {
  Outcome o;
  if (geteuid() != 0) {
    o.skipped = true;
    o.skipReason = "needs root for a network namespace";
    return o;
  }
  struct stat st;
  if (stat("/usr/bin/chromium", &st) != 0) {
    o.skipped = true;
    o.skipReason = "no /usr/bin/chromium";
    return o;
  }
  if (!run("command -v node")) {
    o.skipped = true;
    o.skipReason = "no node";
    return o;
  }
  TestNamespaces ns;
  if (!ns.ok()) {
    o.skipped = true;
    o.skipReason = "cannot make a network namespace";
    return o;
  }
  support::ProcessOptions opts;
  opts.argv = {"ip",      "netns",    "exec",     ns.app(),       "node",
               std::string(AGENT_SOURCE_DIR) + "/tests/webrtc/browser/interop.mjs",
               "--agent", selfPath(), "--agent-netns", ns.agent(), "--scenario", scenario};
  opts.setEnv["AGENT_WEBRTC_DEBUG_LOGS"] = "1";
  std::string err;
  auto proc = support::Process::Start(opts, &err);
  if (!proc) {
    o.output = err;
    return o;
  }
  auto status = proc->Wait(support::Deadline(240s));
  o.output = proc->Output();
  if (!status) {
    proc->Kill();
    return o;
  }
  o.code = status->exited ? status->code : -1;
  auto line = proc->WaitForLine("RESULT ", support::Deadline(1s), support::Stream::Stdout);
  if (line) o.result = json::parse(line->substr(line->find("RESULT ") + 7), nullptr, false);
  if (o.code == 77) {
    o.skipped = true;
    o.skipReason = o.result.is_object() ? o.result.value("skipped", "prerequisite missing") : "prerequisite missing";
  }
  return o;
}

TEST(PeerChromium, ChromiumOffersAgentAnswersMessagesBothWaysAndCloseRaisesDone) {
  Outcome o = runScenario("exchange");
  if (o.skipped) GTEST_SKIP() << o.skipReason;
  ASSERT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.result.value("label", ""), "terminal");
  // Host candidates on the veth, not loopback: across the link.
  EXPECT_NE(o.result.value("selectedPair", "").find("198.19.1.2:"), std::string::npos) << o.result.dump();
  EXPECT_NE(o.result.value("selectedPair", "").find("198.19.1.1:"), std::string::npos) << o.result.dump();
  std::cout << "chromium exchange: " << o.result.dump() << "\n";
  // The invalid UTF-8 message was dropped with its line, and the answer chose a pair on the veth.
  EXPECT_NE(o.output.find("remote terminal p2p data channel dropped invalid utf8 message len=3 is_string=false"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(o.output, std::regex("selected candidate pair=\\(local\\) udp4 host 198\\.19\\.1\\.1:[0-9]+ <-> \\(remote\\) udp4 (host|prflx) 198\\.19\\.1\\.2:")))
      << o.output;
}

TEST(PeerChromium, ChromiumKilledRaisesDoneWhenIceGivesUp) {
  Outcome o = runScenario("kill");
  if (o.skipped) GTEST_SKIP() << o.skipReason;
  ASSERT_EQ(o.code, 0) << o.output;
  std::cout << "chromium kill: " << o.result.dump() << "\n";
}

}  // namespace
}  // namespace webrtc
