// A hostile app against the agent's peer, which runs in a process of its own
// (this binary started again in helper mode, loopback only) so that its
// resident memory can be read from /proc: channels beyond the served one,
// flooded or opened and closed in a loop with long labels, must neither be
// served nor grow the agent. The app is our own stack, in this process.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/peer.hpp"
#include "internal/webrtc/sdp/payload.hpp"
#include "tests/support/agent_env.hpp"
#include "tests/support/process.hpp"
#include "tests/webrtc/peer_agent_helper.hpp"
#include "tests/webrtc/peer_test_app.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using support::Stream;

// Growth allowed between the figure taken after a warm-up round and the ones
// taken during and after the hostile rounds. The agent keeps nothing per
// refused channel, so what remains is allocator slack and SCTP's own buffers
// (1 MiB each way), filled by the flood while it lasts.
constexpr long kGrowthBoundKiB = 6 * 1024 * support::kResidentMemoryScale;

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The agent's peer in its helper process, connected to `app` with its first
// channel served in echo mode, as the room's bridge would serve it.
class HostileSetup {
 public:
  HostileSetup() {
    support::ProcessOptions opts;
    opts.argv = {selfPath()};
    opts.pipeStdin = true;
    opts.setEnv = {{"WEBRTC_TEST_AGENT_HELPER", "1"}, {"WEBRTC_TEST_AGENT_LOOPBACK", "1"}};
    opts.unsetEnv = {"AGENT_WEBRTC_DEBUG_LOGS"};
    support::BoundSanitizerMemory(opts.setEnv);
    std::string err;
    agent = support::Process::Start(opts, &err);
    if (!agent) {
      ADD_FAILURE() << err;
      return;
    }
    command({{"cmd", "offer"}, {"payload", app.OfferPayload()}});
    auto answer = event("answer", 30s);
    if (!answer || app.TakeAnswer(answer->value("payload", ""))) {
      ADD_FAILURE() << "no answer: " << agent->Output();
      return;
    }
    pump_ = std::thread([this] { exchangeCandidates(); });
    auto opened = event("open", 30s);
    if (!opened || opened->value("label", "") != "terminal" || !app.opened.WaitFor(10s)) {
      ADD_FAILURE() << "the served channel did not open: " << agent->Output();
      return;
    }
    command({{"cmd", "echo"}});
    ready = event("echo", 10s).has_value() && Echoes("hello");
    if (!ready) ADD_FAILURE() << "no echo on the served channel: " << agent->Output();
  }
  ~HostileSetup() {
    stop_.Raise();
    if (pump_.joinable()) pump_.join();
    if (agent) {
      command({{"cmd", "quit"}});
      agent->CloseStdin();
      if (!agent->Wait(20s)) agent->Kill();
    }
  }

  // The served channel still carries the terminal.
  bool Echoes(const std::string& text) {
    if (app.channel->SendText(text)) return false;
    return app.Next(10s).data == text;
  }

  long Rss() const { return rssKiB(agent->Pid()); }

  std::vector<std::string> RefusalLines() const {
    std::vector<std::string> out;
    for (auto& line : agent->Lines(Stream::Stderr)) {
      if (line.find("data channel refused") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  testing::App app;
  std::unique_ptr<support::Process> agent;
  bool ready = false;

 private:
  void command(const json& j) { (void)agent->WriteStdin(j.dump() + "\n"); }

  std::optional<json> event(const std::string& name, support::Deadline deadline) {
    auto line = agent->WaitForLine("\"event\":\"" + name + "\"", deadline, Stream::Stdout);
    if (!line) return std::nullopt;
    json j = json::parse(*line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // Trickle both ways until the end of the test, as the signaling room would.
  void exchangeCandidates() {
    size_t seen = 0;
    do {
      while (auto c = app.candidates.TryReceive()) command({{"cmd", "candidate"}, {"payload", *c}});
      auto lines = agent->Lines(Stream::Stdout);
      for (; seen < lines.size(); ++seen) {
        json j = json::parse(lines[seen], nullptr, false);
        if (j.is_discarded() || j.value("event", "") != "candidate") continue;
        auto init = sdp::UnmarshalIceCandidate(j.value("payload", ""));
        if (init.ok()) (void)app.pc->AddIceCandidate(init.value());
      }
    } while (base::SleepFor(20ms, stop_));
  }

  base::Signal stop_;
  std::thread pump_;
};

// Samples the agent's resident memory until stopped; keeps the peak.
class PeakSampler {
 public:
  explicit PeakSampler(const HostileSetup& s) : peak_(s.Rss()) {
    thread_ = std::thread([this, &s] {
      do {
        long now = s.Rss();
        if (now > peak_) peak_ = now;
      } while (base::SleepFor(50ms, stop_));
    });
  }
  ~PeakSampler() { Stop(); }
  long Stop() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<long> peak_;
  base::Signal stop_;
  std::thread thread_;
};

// A channel the app opens beside the served one. Its signals, not handlers,
// tell what happened: the agent may refuse a channel before the app could
// set handlers on it.
struct Extra {
  std::shared_ptr<transport::DataChannel> ch;
};

std::vector<std::shared_ptr<Extra>> openExtra(testing::App& app, const std::vector<std::string>& labels) {
  std::vector<std::shared_ptr<Extra>> out;
  for (const auto& label : labels) {
    auto made = app.pc->CreateDataChannel(label);
    if (!made.ok()) return {};
    out.push_back(std::make_shared<Extra>(Extra{made.value()}));
  }
  return out;
}

// Succeeds when every channel opened and then closed before the deadline,
// closed meaning both directions reset and the channel gone from the app's
// association, not just closing.
::testing::AssertionResult openedAndClosed(const std::vector<std::shared_ptr<Extra>>& extras,
                                           support::Deadline deadline) {
  bool ok = !extras.empty();
  for (auto& e : extras) {
    ok = e->ch->Closed().WaitUntil(deadline.At()) && ok;
    while (e->ch->ReadyState() != transport::DataChannelState::kClosed && !deadline.Passed()) {
      base::SleepFor(5ms, base::Signal::Never());
    }
    ok = ok && e->ch->ReadyState() == transport::DataChannelState::kClosed && e->ch->Opened().IsRaised();
  }
  if (ok) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (auto& e : extras) {
    failure << e->ch->Label().substr(0, 16) << " stream=" << e->ch->StreamId()
            << " opened=" << e->ch->Opened().IsRaised() << " closed=" << e->ch->Closed().IsRaised()
            << " state=" << transport::DataChannelStateName(e->ch->ReadyState()) << "; ";
  }
  return failure;
}

// Floods each channel with up to `messages` messages of the largest size, as
// fast as the app's send buffer allows, from the moment it opens until it
// closes; the app never closes them itself.
void flood(const std::vector<std::shared_ptr<Extra>>& extras, int messages) {
  const std::string big(sdp::kLocalMaxMessageSize, 'x');
  std::vector<std::thread> floods;
  for (auto& e : extras) {
    floods.emplace_back([e, &big, messages] {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
      base::WaitAny({e->ch->Opened(), e->ch->Closed(), ctx.Done()});
      for (int sent = 0; sent < messages && !e->ch->Closed().IsRaised() && !ctx.IsDone();) {
        if (!e->ch->SendText(big)) {
          ++sent;
          continue;
        }
        // A channel the agent is closing takes nothing more: waiting for room
        // would return at once and the loop would spin on the test's cores
        // until the flood's deadline.
        if (e->ch->ReadyState() != transport::DataChannelState::kOpen) break;
        // The app's send buffer is full: wait for room.
        (void)e->ch->WaitBufferedAmountAtMost(1 << 20, ctx);
      }
    });
  }
  for (auto& t : floods) t.join();
}

// Waves of channels, fewer at once than an association keeps, so that the
// app's own stack never runs into that cap.
constexpr int kWave = 5;

std::vector<std::string> labels(const std::string& prefix, int first, int count, size_t size = 0) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) {
    std::string label = prefix + std::to_string(i);
    if (size > label.size()) label.resize(size, 'L');
    out.push_back(label);
  }
  return out;
}

TEST(PeerHostileApp, ExtraChannelsAreClosedWhenTheyOpenAndTheirFloodIsNotKept) {
  HostileSetup s;
  ASSERT_TRUE(s.ready);
  // A first wave brings the allocator and SCTP's buffers to their working size.
  auto warm = openExtra(s.app, labels("warm-", 0, 2));
  flood(warm, 8);
  ASSERT_TRUE(openedAndClosed(warm, 20s)) << s.agent->Output();
  const long before = s.Rss();

  PeakSampler sampler(s);
  // 20 channels, each offered 32 messages of 256 KiB: 160 MiB if the agent kept them.
  for (int first = 0; first < 20; first += kWave) {
    auto extra = openExtra(s.app, labels("extra-", first, kWave));
    flood(extra, 32);
    // The agent closed every one of them by itself, after it opened.
    ASSERT_TRUE(openedAndClosed(extra, 30s)) << s.agent->Output();
  }
  EXPECT_TRUE(s.Echoes("still served"));
  const long peak = sampler.Stop();
  const long after = s.Rss();

  auto lines = s.RefusalLines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRefusalsLogged)) << s.agent->Output();
  // One line per channel (in the order the OPENs came, which a wave does not fix).
  const std::regex refused(
      "remote terminal p2p data channel refused reason=extra_channel label=\"((warm|extra)-[0-9]+)\" "
      "label_bytes=([0-9]+) stream=[0-9]+$");
  std::set<std::string> seen;
  for (auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, refused)) << line;
    EXPECT_EQ(m[3].str(), std::to_string(m[1].length())) << line;
    EXPECT_TRUE(seen.insert(m[1].str()).second) << line;
  }
  EXPECT_LT(peak - before, kGrowthBoundKiB) << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_LT(after - before, kGrowthBoundKiB) << "before " << before << " KiB, after " << after << " KiB";
  std::cout << "[ figures ] 20 flooded extra channels: rss before " << before << " KiB, peak " << peak
            << " KiB, after " << after << " KiB\n";
}

TEST(PeerHostileApp, ThousandOpenCloseCyclesWithLongLabelsKeepNothing) {
  HostileSetup s;
  ASSERT_TRUE(s.ready);
  // The app opens channels a wave at a time with 60 KB labels and closes
  // each as soon as it is open, racing the agent's own refusal.
  const size_t kLabelBytes = 60 * 1024;
  auto wave = [&](int first) {
    auto extras = openExtra(s.app, labels("cycle-", first, kWave, kLabelBytes));
    for (auto& e : extras) {
      (void)base::WaitAny({e->ch->Opened(), e->ch->Closed()}, base::Clock::now() + 10s);
      e->ch->Close();
    }
    return openedAndClosed(extras, 20s);
  };
  // Warm-up: a few hundred channels bring the allocator, and under
  // ThreadSanitizer its own bookkeeping (some 70 MB), to their working size.
  const int kWarmUp = 300;
  for (int first = 0; first < kWarmUp; first += kWave) ASSERT_TRUE(wave(first));
  const long before = s.Rss();

  PeakSampler sampler(s);
  const int kCycles = 1000;
  const auto deadline = base::Clock::now() + 300s;
  int done = 0;
  for (; done < kCycles && base::Clock::now() < deadline; done += kWave) {
    ASSERT_TRUE(wave(kWarmUp + done)) << "cycle " << done << ": " << s.agent->Output();
  }
  ASSERT_EQ(done, kCycles);
  EXPECT_TRUE(s.Echoes("still served"));
  const long peak = sampler.Stop();
  const long after = s.Rss();

  // A line for each of the first refusals at most, with the label cut short.
  auto lines = s.RefusalLines();
  EXPECT_LE(lines.size(), static_cast<size_t>(kRefusalsLogged));
  for (auto& line : lines) {
    EXPECT_LT(line.size(), 300u) << line.substr(0, 300);
    EXPECT_NE(line.find("label_bytes=" + std::to_string(kLabelBytes)), std::string::npos) << line.substr(0, 300);
  }
  EXPECT_LT(peak - before, kGrowthBoundKiB) << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_LT(after - before, kGrowthBoundKiB) << "before " << before << " KiB, after " << after << " KiB";
  std::cout << "[ figures ] " << kCycles << " open/close cycles, 60 KB labels: rss before " << before
            << " KiB, peak " << peak << " KiB, after " << after << " KiB\n";
}

}  // namespace
}  // namespace webrtc
