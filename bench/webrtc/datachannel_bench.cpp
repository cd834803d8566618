// Data-channel round-trip time and throughput over the whole stack, across a
// veth pair between two network namespaces (the app's end 198.19.1.2, the
// agent's end 198.19.1.1; no route anywhere else):
//   ours<->ours      our offerer (the app's role) against the agent's peer,
//                    each in its own process and namespace;
//   ours<->chromium  headless Chromium offers, the agent's peer answers
//                    (tests/webrtc/browser/interop.mjs --scenario bench).
// The agent side is this program in helper mode (tests/webrtc/peer_agent_helper.hpp).
// Usage (root): webrtc_datachannel_bench [--bytes N] [--round-trips N] [--no-chromium]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timer.hpp"
#include "internal/webrtc/peer.hpp"
#include "tests/webrtc/peer_agent_helper.hpp"
#include "tests/webrtc/peer_test_app.hpp"
#ifdef WEBRTC_BENCH_HAS_SUPPORT
#include "tests/support/process.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr size_t kChunk = 16384;  // what browsers send comfortably in one message

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

#ifdef WEBRTC_BENCH_HAS_SUPPORT
// The agent helper's events, read in order.
class HelperEvents {
 public:
  explicit HelperEvents(support::Process& p) : p_(p) {}
  std::optional<json> Next(const std::string& event, std::chrono::nanoseconds within) {
    auto until = Clock::now() + within;
    for (;;) {
      auto lines = p_.Lines(support::Stream::Stdout);
      for (; pos_ < lines.size(); ++pos_) {
        json j = json::parse(lines[pos_], nullptr, false);
        if (!j.is_object()) continue;
        std::string ev = j.value("event", "");
        if (ev == "candidate") {
          candidates_.push_back(j.value("payload", ""));
          continue;
        }
        if (ev == event || ev == "error") {
          ++pos_;
          return j;
        }
      }
      if (Clock::now() > until || !p_.Running()) return std::nullopt;
      base::SleepFor(2ms, base::Signal::Never());
    }
  }
  std::vector<std::string> TakeCandidates() { return std::exchange(candidates_, {}); }

 private:
  support::Process& p_;
  size_t pos_ = 0;
  std::vector<std::string> candidates_;
};

void send(support::Process& p, const json& cmd) { p.WriteStdin(cmd.dump() + "\n"); }

// Our offerer here, the agent's peer in the other namespace.
int runApp(const std::string& agentNs, uint64_t bytes, int roundTrips) {
  using namespace webrtc;
  testing::App app([](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 198 && ip[1] == 19; });
  support::ProcessOptions opts;
  opts.argv = {"ip", "netns", "exec", agentNs, selfPath()};
  opts.setEnv["WEBRTC_TEST_AGENT_HELPER"] = "1";
  opts.pipeStdin = true;
  auto proc = support::Process::Start(opts);
  if (!proc) return 1;
  HelperEvents events(*proc);
  send(*proc, {{"cmd", "offer"}, {"payload", app.OfferPayload()}});
  auto answer = events.Next("answer", 20s);
  if (!answer || answer->value("event", "") != "answer" || app.TakeAnswer(answer->value("payload", ""))) {
    std::fprintf(stderr, "no answer: %s\n", answer ? answer->dump().c_str() : "-");
    return 1;
  }
  // Candidates both ways until the channel is open.
  auto open = Clock::now() + 20s;
  std::optional<json> opened;
  while (Clock::now() < open && !opened) {
    while (auto c = app.candidates.TryReceive()) send(*proc, {{"cmd", "candidate"}, {"payload", *c}});
    for (const auto& c : events.TakeCandidates()) {
      auto init = sdp::UnmarshalIceCandidate(c);
      if (init.ok()) (void)app.pc->AddIceCandidate(init.value());
    }
    opened = events.Next("open", 50ms);
  }
  if (!opened || !app.opened.WaitFor(10s)) {
    std::fprintf(stderr, "channel did not open\n");
    return 1;
  }
  auto pair = app.pc->SelectedCandidatePair();
  std::printf("ours<->ours pair (app side): %s <-> %s\n", pair ? pair->local.c_str() : "?",
              pair ? pair->remote.c_str() : "?");

  send(*proc, {{"cmd", "echo"}});
  events.Next("echo", 5s);
  std::vector<double> rtts;
  for (int i = 0; i < roundTrips; ++i) {
    auto t0 = Clock::now();
    (void)app.channel->SendText("ping " + std::to_string(i));
    if (app.Next(5s).data == "<nothing>") break;
    rtts.push_back(ms(Clock::now() - t0));
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    std::printf("ours<->ours rtt n=%zu p50=%.3fms p90=%.3fms p99=%.3fms max=%.3fms\n", rtts.size(),
                rtts[rtts.size() / 2], rtts[rtts.size() * 9 / 10], rtts[rtts.size() * 99 / 100], rtts.back());
  }

  // App to agent: the helper counts what its data channel delivers.
  send(*proc, {{"cmd", "count"}});
  events.Next("count", 5s);
  std::string chunk(kChunk, 'x');
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300s);
  auto t0 = Clock::now();
  for (uint64_t sent = 0; sent < bytes;) {
    if (app.channel->SendText(chunk)) {
      (void)app.channel->WaitBufferedAmountAtMost(1 << 20, ctx);
      continue;
    }
    sent += chunk.size();
  }
  uint64_t counted = 0;
  while (counted + (1u << 20) <= bytes) {
    auto c = events.Next("counted", 60s);
    if (!c) break;
    counted = c->value("bytes", 0ull);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ours<->ours app->agent %.1f MB/s (%llu bytes in %.2fs)\n", counted / secs / 1e6,
              static_cast<unsigned long long>(counted), secs);

  // Agent to app.
  std::atomic<uint64_t> appBytes{0};
  base::Signal appDone;
  transport::DataChannelHandlers h;
  h.on_message = [&](std::string d, bool) {
    if ((appBytes += d.size()) >= bytes) appDone.Raise();
  };
  app.channel->SetHandlers(h);
  t0 = Clock::now();
  send(*proc, {{"cmd", "blast"}, {"bytes", bytes}, {"chunk", kChunk}});
  appDone.WaitFor(300s);
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ours<->ours agent->app %.1f MB/s (%llu bytes in %.2fs)\n", appBytes.load() / secs / 1e6,
              static_cast<unsigned long long>(appBytes.load()), secs);
  std::fflush(stdout);
  send(*proc, {{"cmd", "quit"}});
  proc->Wait(support::Deadline(10s));
  return 0;
}
#else
int runApp(const std::string&, uint64_t, int) {
  std::fprintf(stderr, "built without the test support library (configure with tests on)\n");
  return 77;
}
#endif

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const char* helper = std::getenv("WEBRTC_TEST_AGENT_HELPER");
  if (helper && std::string(helper) == "1") return webrtc::testing::AgentHelperMain();
  uint64_t bytes = 64ull << 20;
  int roundTrips = 1000;
  bool chromium = true;
  std::string appFor;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-chromium") chromium = false;
    if (a == "--app" && i + 1 < argc) appFor = argv[++i];
    if (a == "--bytes" && i + 1 < argc) bytes = std::strtoull(argv[++i], nullptr, 10);
    if (a == "--round-trips" && i + 1 < argc) roundTrips = std::atoi(argv[++i]);
  }
  if (!appFor.empty()) return runApp(appFor, bytes, roundTrips);
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (it makes network namespaces)\n");
    return 77;
  }
  const std::string self = selfPath();
  const std::string appNs = "webrtc-bench-app-" + std::to_string(getpid());
  const std::string agentNs = "webrtc-bench-agent-" + std::to_string(getpid());
  auto in = [](const std::string& ns) { return "ip netns exec " + ns + " "; };
  bool ok = sh("ip netns add " + appNs) && sh("ip netns add " + agentNs) && sh(in(appNs) + "ip link set lo up") &&
            sh(in(agentNs) + "ip link set lo up") &&
            sh(in(appNs) + "ip link add veth-b type veth peer name veth-a") &&
            sh(in(appNs) + "ip link set veth-a netns " + agentNs) &&
            sh(in(appNs) + "ip addr add 198.19.1.2/24 dev veth-b") &&
            sh(in(agentNs) + "ip addr add 198.19.1.1/24 dev veth-a") && sh(in(appNs) + "ip link set veth-b up") &&
            sh(in(agentNs) + "ip link set veth-a up");
  int rc = 1;
  if (ok) {
    rc = std::system((in(appNs) + self + " --app " + agentNs + " --bytes " + std::to_string(bytes) +
                      " --round-trips " + std::to_string(roundTrips))
                         .c_str());
    if (chromium) {
      std::string cmd = in(appNs) + "node " + AGENT_SOURCE_DIR +
                        "/tests/webrtc/browser/interop.mjs --scenario bench --agent " + self + " --agent-netns " +
                        agentNs + " --bench-bytes " + std::to_string(bytes) + " 2>/dev/null | grep '^RESULT'";
      std::printf("ours<->chromium: ");
      std::fflush(stdout);
      if (std::system(cmd.c_str()) != 0) std::printf("failed\n");
    }
  }
  for (const auto& ns : {appNs, agentNs}) {
    sh("for p in $(ip netns pids " + ns + "); do kill -9 $p; done 2>/dev/null");
    sh("ip netns del " + ns + " 2>/dev/null");
  }
  return rc == 0 ? 0 : 1;
}
