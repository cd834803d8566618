// The agent's peer against an app of our own stack, in one process over
// 127.0.0.1 (the address filter is injected for this test only).
#include "internal/webrtc/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "tests/webrtc/peer_test_app.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using testing::App;
using testing::LoopbackOnly;

std::shared_ptr<WebRTCPeer> newAgent() {
  auto peer = newWebRTCPeerWithAddressFilter(false, {}, LoopbackOnly);
  EXPECT_TRUE(peer.ok()) << peer.error().Message();
  return peer.value();
}

// Captures log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  bool Has(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitFor(std::string_view needle, std::chrono::nanoseconds within) {
    auto until = base::Clock::now() + within;
    while (base::Clock::now() < until) {
      if (Has(needle)) return true;
      base::SleepFor(10ms, base::Signal::Never());
    }
    return Has(needle);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string receive(WebRTCDataChannel& dc, std::chrono::nanoseconds within = 10s) {
  std::string m;
  if (dc.Messages().Receive(m, base::Timer::After(within).Fired()) != base::RecvStatus::kOk) return "<nothing>";
  return m;
}

struct Connected {
  std::unique_ptr<App> app;
  std::shared_ptr<WebRTCPeer> agent;
  std::shared_ptr<WebRTCDataChannel> dc;
  std::unique_ptr<testing::CandidatePump> pump;
};

Connected connect() {
  Connected c;
  c.app = std::make_unique<App>();
  c.agent = newAgent();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  EXPECT_FALSE(testing::Negotiate(*c.app, *c.agent, ctx));
  c.pump = std::make_unique<testing::CandidatePump>(*c.app, c.agent);
  auto dc = c.agent->OpenDataChannel(ctx);
  EXPECT_TRUE(dc.ok()) << dc.error().Message();
  c.dc = dc.value();
  EXPECT_TRUE(c.app->opened.WaitFor(10s));
  cancel();
  return c;
}

TEST(WebRTCPeer, AnswersWithGatheredCandidatesAndTrickles) {
  setenv("AGENT_WEBRTC_DEBUG_LOGS", "1", 1);
  LogCapture logs;
  App app;
  auto agent = newAgent();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto answer = agent->AcceptOffer(ctx, app.OfferPayload());
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->rfind("{\"type\":\"answer\",\"sdp\":\"", 0), 0u) << *answer;
  EXPECT_NE(answer->find("a=candidate:"), std::string::npos);
  EXPECT_NE(answer->find("127.0.0.1"), std::string::npos);
  EXPECT_NE(answer->find("a=setup:active"), std::string::npos);
  EXPECT_NE(answer->find("a=end-of-candidates"), std::string::npos);
  ASSERT_FALSE(app.TakeAnswer(answer.value()));

  // Every local candidate is also queued for trickling, with a null usernameFragment.
  auto c = agent->NextLocalCandidate(ctx);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->find("\"candidate\":\"candidate:"), std::string::npos) << *c;
  EXPECT_NE(c->find("\"sdpMid\":\"0\""), std::string::npos) << *c;
  EXPECT_NE(c->find("\"sdpMLineIndex\":0"), std::string::npos) << *c;
  EXPECT_NE(c->find("\"usernameFragment\":null"), std::string::npos) << *c;
  while (agent->NextLocalCandidate(ctx).ok()) {
  }
  auto none = agent->NextLocalCandidate(ctx);
  EXPECT_TRUE(none.error().Is(ErrNoCandidate));
  EXPECT_EQ(none.error().Message(), "no local ICE candidate available");
  cancel();
  EXPECT_TRUE(agent->NextLocalCandidate(ctx).error().Is(base::ErrCanceled));

  testing::CandidatePump pump(app, agent);
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), 20s);
  auto dc = agent->OpenDataChannel(ctx2);
  ASSERT_TRUE(dc.ok()) << dc.error().Message();
  EXPECT_EQ(dc.value()->Label(), "terminal");
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p local candidate=candidate:", 1s));
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p peer state=connected", 5s));
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p selected candidate pair=(local) udp4 host 127.0.0.1:", 5s));
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p ice state=connected", 5s));
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p data channel received label=terminal", 5s));
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p data channel open label=terminal", 5s));
  unsetenv("AGENT_WEBRTC_DEBUG_LOGS");
}

TEST(WebRTCPeer, MessagesBothWaysTextBinaryUtf8AndLarge) {
  LogCapture logs;
  auto c = connect();
  ASSERT_TRUE(c.dc);
  std::string big(200 * 1024, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string utf8 = "grüße ✓ 終端 🚀";

  ASSERT_FALSE(c.app->channel->SendText(utf8));
  ASSERT_FALSE(c.app->channel->SendBinary(big));    // valid UTF-8 binary passes as text
  ASSERT_FALSE(c.app->channel->SendBinary("\xff\xfe\xfd"));  // invalid: dropped with a line
  ASSERT_FALSE(c.app->channel->SendText(""));
  EXPECT_EQ(receive(*c.dc), utf8);
  EXPECT_TRUE(receive(*c.dc) == big);
  EXPECT_EQ(receive(*c.dc), "");
  EXPECT_TRUE(logs.WaitFor("remote terminal p2p data channel dropped invalid utf8 message len=3 is_string=false", 5s));

  ASSERT_FALSE(c.dc->SendText(utf8));
  ASSERT_FALSE(c.dc->SendText(big));
  auto m1 = c.app->Next(), m2 = c.app->Next();
  EXPECT_EQ(m1.data, utf8);
  EXPECT_TRUE(m1.isString);
  EXPECT_TRUE(m2.data == big);
}

TEST(WebRTCPeer, FullQueueHoldsBackOnlyThisPeer) {
  auto slow = connect();
  auto other = connect();
  // Fill the slow agent's queue of 32 and more: the rest waits in SCTP.
  const int kSent = 200;
  for (int i = 0; i < kSent; ++i) ASSERT_FALSE(slow.app->channel->SendText("m" + std::to_string(i)));
  // The other peer, on the same network thread, is not held up.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(other.app->channel->SendText("o" + std::to_string(i)));
    EXPECT_EQ(receive(*other.dc, 5s), "o" + std::to_string(i));
    ASSERT_FALSE(other.dc->SendText("r" + std::to_string(i)));
    EXPECT_EQ(other.app->Next(5s).data, "r" + std::to_string(i));
  }
  // The slow peer's messages may still be on their way: its queue fills up
  // to its bound and no further.
  for (auto until = base::Clock::now() + 10s;
       slow.dc->Messages().Size() < kDataChannelMessageQueue && base::Clock::now() < until;) {
    base::SleepFor(10ms, base::Signal::Never());
  }
  EXPECT_EQ(slow.dc->Messages().Size(), kDataChannelMessageQueue);
  // Nothing was lost or reordered while held back.
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(receive(*slow.dc, 5s), "m" + std::to_string(i));
}

// An app that stops reading: until the gate opens its handler answers "full"
// and is resumed by the gate, so the app's association holds the message and
// reads no more, its SCTP window closes and the agent's sends pile up. The
// state is shared with the handler, which the app's delivery may still run
// after the test's scope has ended.
struct GatedApp {
  struct State {
    base::Signal gate, all;
    std::mutex mu;
    std::vector<std::string> got;
    size_t want = 0;
  };
  explicit GatedApp(Connected& c) {
    transport::DataChannelHandlers h;
    h.on_message_offer = [s = state](std::string& d, bool, transport::DataChannelHandlers::resume_fn resume) {
      if (!s->gate.IsRaised()) {
        s->gate.Subscribe(std::move(resume));  // offered again only once resumed: one at a time
        return transport::MessageTaken::kFull;
      }
      std::lock_guard<std::mutex> lock(s->mu);
      s->got.push_back(std::move(d));
      if (s->got.size() == s->want) s->all.Raise();
      return transport::MessageTaken::kTaken;
    };
    c.app->channel->SetHandlers(h);
  }
  ~GatedApp() { state->gate.Raise(); }  // never leave the app's delivery stuck
  std::shared_ptr<State> state = std::make_shared<State>();
};

// The agent sends 2 KiB messages in a thread; `sent` counts the accepted ones.
struct Sender {
  Sender(WebRTCDataChannel& dc, int count) {
    thread = std::thread([this, &dc, count] {
      for (int i = 0; i < count; ++i) {
        std::string m = std::to_string(i) + ":" + std::string(2048, 'a' + i % 26);
        if (base::Error e = dc.SendText(m)) {
          std::lock_guard<std::mutex> lock(mu);
          err = e.Message();
          break;
        }
        sent++;
      }
      finished.Raise();
    });
  }
  ~Sender() {
    if (thread.joinable()) thread.join();
  }
  // True once `sent` has not moved for a while before the count was reached.
  bool Stalled() {
    int last = -1;
    for (int i = 0; i < 100 && !finished.IsRaised(); ++i) {
      if (sent.load() == last) return true;
      last = sent.load();
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }
  std::thread thread;
  std::atomic<int> sent{0};
  base::Signal finished;
  std::mutex mu;
  std::string err;
};

// More than the association can hold (its buffers and the stack's send limit)
// while the app reads nothing: the sender waits instead of failing, and once
// the app reads again every message arrives, in order.
TEST(WebRTCPeer, SendsWaitForAnAppThatStopsReading) {
  auto c = connect();
  GatedApp gated(c);
  auto& app = *gated.state;
  const int kCount = 4000;  // 8 MiB
  app.want = kCount;
  Sender sender(*c.dc, kCount);
  ASSERT_TRUE(sender.Stalled()) << "sent all " << sender.sent.load() << " without the app reading; " << sender.err;
  EXPECT_LT(sender.sent.load(), kCount);
  {
    std::lock_guard<std::mutex> lock(sender.mu);
    EXPECT_EQ(sender.err, "");
  }
  app.gate.Raise();
  ASSERT_TRUE(sender.finished.WaitFor(60s));
  EXPECT_EQ(sender.err, "");
  ASSERT_TRUE(app.all.WaitFor(60s)) << app.got.size();
  std::lock_guard<std::mutex> lock(app.mu);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(app.got[i].substr(0, app.got[i].find(':')), std::to_string(i));
    ASSERT_EQ(app.got[i].size(), std::to_string(i).size() + 1 + 2048);
  }
}

// A send waiting for room ends when the channel is closed, with an error.
TEST(WebRTCPeer, ClosingEndsASendWaitingForRoom) {
  auto c = connect();
  GatedApp gated(c);
  Sender sender(*c.dc, 4000);
  ASSERT_TRUE(sender.Stalled());
  ASSERT_FALSE(c.dc->Close());
  ASSERT_TRUE(sender.finished.WaitFor(10s));
  std::lock_guard<std::mutex> lock(sender.mu);
  EXPECT_EQ(sender.err, "data channel closed while waiting to send");
}

TEST(WebRTCPeer, AppClosingTheChannelRaisesDone) {
  auto c = connect();
  c.app->channel->Close();
  ASSERT_TRUE(c.dc->Done().WaitFor(10s));
}

TEST(WebRTCPeer, AppClosingTheConnectionRaisesDone) {
  auto c = connect();
  ASSERT_FALSE(c.app->pc->Close());
  ASSERT_TRUE(c.dc->Done().WaitFor(10s));
}

TEST(WebRTCPeer, AgentClosingRaisesDoneOnceAndEndsTheAppChannel) {
  auto c = connect();
  std::atomic<int> raised{0};
  c.dc->Done().Subscribe([&] { raised++; });
  ASSERT_FALSE(c.dc->Close());
  ASSERT_FALSE(c.dc->Close());
  EXPECT_TRUE(c.dc->Done().IsRaised());
  ASSERT_TRUE(c.app->closed.WaitFor(10s));
  ASSERT_FALSE(c.agent->Close());
  ASSERT_FALSE(c.agent->Close());
  EXPECT_EQ(raised.load(), 1);

  // Closing the peer alone ends a served channel too.
  auto d = connect();
  ASSERT_FALSE(d.agent->Close());
  ASSERT_TRUE(d.dc->Done().WaitFor(10s));
  ASSERT_TRUE(d.app->closed.WaitFor(10s));
}

TEST(WebRTCPeer, OpenDataChannelWaitsAndServesOnlyTheFirstChannel) {
  LogCapture logs;
  App app;
  auto second = app.OpenChannel("second");
  auto agent = newAgent();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  // Before any offer there is nothing to open: the wait ends with the context.
  {
    auto [shortCtx, shortCancel] = base::WithTimeout(base::Context(), 200ms);
    auto early = agent->OpenDataChannel(shortCtx);
    EXPECT_TRUE(early.error().Is(base::ErrDeadlineExceeded));
  }
  ASSERT_FALSE(testing::Negotiate(app, *agent, ctx));
  testing::CandidatePump pump(app, agent);
  auto dc = agent->OpenDataChannel(ctx);
  ASSERT_TRUE(dc.ok());
  EXPECT_EQ(dc.value()->Label(), "terminal");
  ASSERT_TRUE(app.opened.WaitFor(10s));
  // The agent closes a later channel as soon as it opens, with one line;
  // what the app sends on it meanwhile goes nowhere.
  for (int i = 0; i < 100 && !second->Closed().IsRaised(); ++i) (void)second->SendText("noise");
  ASSERT_TRUE(second->Closed().WaitFor(10s));
  EXPECT_TRUE(logs.WaitFor(
      "remote terminal p2p data channel refused reason=extra_channel label=\"second\" label_bytes=6 stream=" +
          std::to_string(second->StreamId()),
      5s));
  ASSERT_FALSE(app.channel->SendText("hello"));
  EXPECT_EQ(receive(*dc.value()), "hello");
  EXPECT_EQ(agent->OpenDataChannel(ctx).value(), dc.value());
}

TEST(WebRTCPeer, WrongFingerprintNeverConnects) {
  App app;
  auto agent = newAgent();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  std::string offer = app.OfferPayload();
  auto fp = transport::Certificate::Shared().value()->Fingerprint();
  auto pos = offer.find(fp);
  ASSERT_NE(pos, std::string::npos);
  offer.replace(pos, fp.size(), transport::Certificate::Generate().value()->Fingerprint());
  auto answer = agent->AcceptOffer(ctx, offer);
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(app.TakeAnswer(answer.value()));
  testing::CandidatePump pump(app, agent);
  ASSERT_TRUE(app.failed.WaitFor(20s));
  auto [shortCtx, shortCancel] = base::WithTimeout(base::Context(), 1s);
  auto dc = agent->OpenDataChannel(shortCtx);
  EXPECT_TRUE(dc.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(app.opened.IsRaised());
}

TEST(WebRTCPeer, BadPayloads) {
  auto agent = newAgent();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  struct Case {
    std::string payload;
    std::string error;  // empty: any error
  } cases[] = {
      {"{\"type\":\"offer\",\"sdp\":\"\"}", "sdp is required"},
      {"{\"type\":\"Offer\",\"sdp\":\"v=0\"}", "invalid sdp type"},
      {"not json", ""},
      {"{\"sdp\":\"v=0\\r\\n\"}", ""},  // no type: taken as an offer, then the SDP is refused
  };
  for (const auto& c : cases) {
    auto r = agent->AcceptOffer(ctx, c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(agent->AddRemoteCandidate(ctx, "[1,2]"));
  // Before any offer there is no remote description to add to.
  EXPECT_TRUE(agent->AddRemoteCandidate(ctx, "{\"candidate\":\"candidate:1 1 udp 1 127.0.0.1 9 typ host\"}"));
}

TEST(WebRTCPeer, ConfigurationLeavesOutServersWithoutUrls) {
  auto cfg = PeerConfigurationForICEServers({
      {{}, "user", "secret"},
      {{"stun:stun.example.invalid:3478"}, "", ""},
      {{"turn:198.51.100.1:3478?transport=udp", "turns:turn.example.invalid"}, "u", "p"},
  });
  ASSERT_EQ(cfg.iceServers.size(), 2u);
  EXPECT_EQ(cfg.iceServers[0].urls, std::vector<std::string>{"stun:stun.example.invalid:3478"});
  EXPECT_EQ(cfg.iceServers[0].username, "");
  EXPECT_EQ(cfg.iceServers[1].urls.size(), 2u);
  EXPECT_EQ(cfg.iceServers[1].username, "u");
  EXPECT_EQ(cfg.iceServers[1].credential, "p");
}

TEST(WebRTCPeer, AcceptOfferReturnsWhatWasGatheredWhenTheContextEnds) {
  // A STUN server nobody answers keeps gathering going; the context ends first.
  auto peer = newWebRTCPeerWithAddressFilter(false, {{{"stun:127.0.0.1:9"}, "", ""}}, LoopbackOnly);
  ASSERT_TRUE(peer.ok());
  App app;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  auto answer = peer.value()->AcceptOffer(ctx, app.OfferPayload());
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(answer->find("a=candidate:"), std::string::npos);  // the host candidate came at once
}

}  // namespace
}  // namespace webrtc
