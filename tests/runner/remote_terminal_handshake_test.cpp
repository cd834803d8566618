// The offer/answer handshake and the candidate pump against a scripted room
// and peer: order of steps, pacing, and how each phase ends. The handshake's
// cases run in both its forms, on the caller's thread and on the loop.
#include "internal/runner/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "internal/base/context.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "tests/base/error_printer.hpp"
#include "tests/webrtc/handshake_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using webrtc_test::FakePeer;
using webrtc_test::FakeRoom;
using webrtc_test::Journal;
using webrtc_test::Msg;

// Captures log lines with debug lines switched on.
class LogCapture {
 public:
  LogCapture() {
    setenv("AGENT_WEBRTC_DEBUG_LOGS", "1", 1);
    base::SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() {
    base::SetLogSinkForTest(nullptr);
    unsetenv("AGENT_WEBRTC_DEBUG_LOGS");
  }
  // Read only after the code under test has returned.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

enum class Form { kBlocking, kCoroutine };

std::string formName(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::kBlocking ? "Blocking" : "Coroutine";
}

// The calls of the coroutine form: one thread, so that a call that held it
// through a wait would show as the next call not running.
base::WorkerPool& handshakeCalls() {
  static auto* pool = new base::WorkerPool("handshake-calls", 1, 64);
  return *pool;
}

// Starts the handshake in the given form; the result arrives in the future.
std::future<base::Error> startHandshake(Form form, const base::Context& ctx, FakeRoom& room, FakePeer& peer) {
  if (form == Form::kBlocking) {
    return std::async(std::launch::async, [ctx, &room, &peer] { return webrtc::RunAgentHandshake(ctx, room, peer); });
  }
  // Not owned: every test waits for the result before its room and peer go.
  std::shared_ptr<signaling::Room> r(std::shared_ptr<void>(), &room);
  std::shared_ptr<webrtc::AgentPeer> p(std::shared_ptr<void>(), &peer);
  auto result = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> done = result->get_future();
  boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), webrtc::AsyncRunAgentHandshake(ctx, r, p, handshakeCalls()),
                        [result](std::exception_ptr ex, base::Error err) {
                          result->set_value(ex ? base::NewError("handshake threw") : std::move(err));
                        });
  return done;
}

base::Error runHandshake(Form form, const base::Context& ctx, FakeRoom& room, FakePeer& peer) {
  std::future<base::Error> done = startHandshake(form, ctx, room, peer);
  if (done.wait_for(30s) != std::future_status::ready) return base::NewError("handshake did not return");
  return done.get();
}

class Handshake : public ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(BothForms, Handshake, ::testing::Values(Form::kBlocking, Form::kCoroutine), formName);

TEST_P(Handshake, EarlyCandidatesAreAddedAfterTheAnswerAndBeforeTheFirstLocalCandidate) {
  LogCapture logs;
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  room.Push(Msg("candidate", "c1"));
  room.Push(Msg("candidate", "c2"));
  room.Push(Msg("offer", "o1"));
  room.Push(Msg("candidate", "c3"));
  peer.QueueLocal("l1");
  peer.QueueLocal("l2");

  ASSERT_FALSE(runHandshake(GetParam(), base::Context::Background(), room, peer));

  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{
                                   "recv:candidate", "recv:candidate", "recv:offer", "accept:o1",
                                   "send:answer:answer-1", "add:c1", "add:c2", "send:candidate:l1",
                                   "recv:candidate", "add:c3", "recv:empty"}));
  // Every sent message is the agent's, and only one local candidate leaves.
  for (const auto& m : room.Sent()) EXPECT_EQ(m.From, "agent");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "remote terminal p2p remote candidate queued before answer",
                              "remote terminal p2p remote candidate queued before answer",
                              "remote terminal p2p offer received", "remote terminal p2p answer sent",
                              "remote terminal p2p remote candidate add pending",
                              "remote terminal p2p remote candidate add pending",
                              "remote terminal p2p local candidate send", "remote terminal p2p remote candidate add"}));
}

TEST_P(Handshake, SecondOfferIsAnsweredAgainAndOtherTypesAreSkipped) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  room.Push(Msg("answer", "echo"));
  room.Push(Msg("bye", ""));
  room.Push(Msg("offer", "o1"));
  room.Push(Msg("offer", "o2"));

  ASSERT_FALSE(runHandshake(GetParam(), base::Context::Background(), room, peer));

  // The unknown types cost no empty poll and no pause: the offer follows at once.
  EXPECT_EQ(journal->Entries(),
            (std::vector<std::string>{"recv:answer", "recv:bye", "recv:offer", "accept:o1", "send:answer:answer-1",
                                      "recv:offer", "accept:o2", "send:answer:answer-2", "recv:empty"}));
}

TEST_P(Handshake, WaitsForTheOfferPollingAtItsInterval) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  auto result = std::async(std::launch::async, [&] {
    return runHandshake(GetParam(), base::Context::Background(), room, peer);
  });
  // Let it find the room empty a few times, then the offer arrives.
  ASSERT_TRUE(room.EmptyReceiveSignal(2).WaitFor(10s));
  room.Push(Msg("offer", "late"));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(peer.Offers(), 1);
}

TEST_P(Handshake, EmptyRoomUntilTheDeadlineIsSuccessWithoutAnswerAndPaced) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 700ms);
  const auto start = base::Clock::now();
  EXPECT_FALSE(runHandshake(GetParam(), ctx, room, peer));
  const auto elapsed = base::Clock::now() - start;
  cancel();
  EXPECT_TRUE(room.Sent().empty());
  // One request per 200 ms at most (an upper bound only: a slow machine asks less often).
  EXPECT_GE(room.EmptyReceives(), 1);
  EXPECT_LE(room.EmptyReceives(), elapsed / webrtc::kHandshakePollInterval + 2);
}

TEST_P(Handshake, ErrorsOfEachStepAreReturnedUnchanged) {
  const base::Error apiErr = signaling::apiErrorFromEnvelope(5000, "boom");
  const base::Error peerErr = base::NewError("sdp is required");
  const base::Error sendErr = base::NewError("send failed");
  const base::Error localErr = base::NewError("local failed");
  struct Case {
    const char* name;
    std::function<void(FakeRoom&, FakePeer&)> setup;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"receive api error", [&](FakeRoom& r, FakePeer&) { r.PushError(apiErr); }, apiErr},
      {"accept offer", [&](FakeRoom& r, FakePeer& p) { r.Push(Msg("offer", "o")); p.FailAccept(peerErr); }, peerErr},
      {"send answer", [&](FakeRoom& r, FakePeer&) { r.Push(Msg("offer", "o")); r.FailNextSend(sendErr); }, sendErr},
      {"add pending",
       [&](FakeRoom& r, FakePeer& p) {
         r.Push(Msg("candidate", "c"));
         r.Push(Msg("offer", "o"));
         p.FailAdd(peerErr);
       },
       peerErr},
      {"add after answer",
       [&](FakeRoom& r, FakePeer& p) {
         r.Push(Msg("offer", "o"));
         r.Push(Msg("candidate", "c"));
         p.FailAdd(peerErr);
       },
       peerErr},
      {"local candidate", [&](FakeRoom& r, FakePeer& p) { r.Push(Msg("offer", "o")); p.FailNextLocal(localErr); },
       localErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    FakeRoom room(journal);
    FakePeer peer(journal);
    c.setup(room, peer);
    base::Error err = runHandshake(GetParam(), base::Context::Background(), room, peer);
    EXPECT_TRUE(err == c.want) << err.Message();
  }
}

TEST_P(Handshake, ContextEndSeenByReceiveIsSuccessEvenWhenWrapped) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  room.PushError(base::Wrap("Get \"http://127.0.0.1:1/x\"", base::ErrDeadlineExceeded));
  EXPECT_FALSE(runHandshake(GetParam(), base::Context::Background(), room, peer));
  room.PushError(base::Wrap("Get \"http://127.0.0.1:1/x\"", base::ErrCanceled));
  EXPECT_FALSE(runHandshake(GetParam(), base::Context::Background(), room, peer));
}

// The answer waits for the peer's gathering, and goes out with what was
// gathered when the context ends first. On the loop that wait holds none of
// the calls' threads: another call runs meanwhile.
TEST_P(Handshake, AnswerWaitsForGatheringOrTheContextsEnd) {
  struct Case {
    const char* name;
    bool cancel;  // else gathering completes
  };
  for (const Case& c : {Case{"gathering completes", false}, Case{"context ends", true}}) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    FakeRoom room(journal);
    FakePeer peer(journal);
    base::Signal gathered = peer.HoldGathering();
    room.Push(Msg("offer", "o1"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::future<base::Error> result = startHandshake(GetParam(), ctx, room, peer);

    const auto deadline = base::Clock::now() + 10s;
    const auto accepted = [&] {
      for (const std::string& e : journal->Entries()) {
        if (e == "accept:o1") return true;
      }
      return false;
    };
    while (!accepted() && base::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(accepted());
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(room.Sent().empty());
    if (GetParam() == Form::kCoroutine) {
      std::promise<void> ran;
      ASSERT_TRUE(handshakeCalls().Post([&ran] { ran.set_value(); }));
      EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    }

    if (c.cancel) {
      cancel();
    } else {
      gathered.Raise();
    }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // After an answer sent at the context's end, the step that follows it
    // (the first local candidate) reports that end.
    const base::Error err = result.get();
    if (c.cancel) {
      EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    ASSERT_EQ(room.Sent().size(), 1u);
    EXPECT_EQ(room.Sent()[0].Type, "answer");
    EXPECT_EQ(room.Sent()[0].Payload, "answer-1");
    cancel();
    gathered.Raise();
  }
}

TEST(LocalCandidate, NothingQueuedSendsNothingAndEmptyPayloadIsSkipped) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  EXPECT_FALSE(webrtc::sendAvailableLocalCandidate(base::Context::Background(), room, peer));
  peer.QueueLocal("");
  EXPECT_FALSE(webrtc::sendAvailableLocalCandidate(base::Context::Background(), room, peer));
  EXPECT_TRUE(room.Sent().empty());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  peer.QueueLocal("l1");
  base::Error err = webrtc::sendAvailableLocalCandidate(ctx, room, peer);
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.Message();
}

TEST(Pump, SendsOneLocalCandidatePerTickAndAddsRemoteOnesAtOnce) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  for (int i = 1; i <= 5; i++) peer.QueueLocal("l" + std::to_string(i));
  room.Push(Msg("candidate", "r1"));
  room.Push(Msg("offer", "ignored"));
  room.Push(Msg("candidate", "r2"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async, [&, c = ctx] { return webrtc::PumpCandidates(c, room, peer, 5ms); });
  ASSERT_TRUE(room.EmptyReceiveSignal(6).WaitFor(10s));
  cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());

  // Strip the polls after the queue ran dry; what remains shows one local
  // candidate per round, each round ended by an empty poll (a tick wait).
  std::vector<std::string> got = journal->Entries();
  std::vector<std::string> head(got.begin(), got.begin() + 16);
  EXPECT_EQ(head, (std::vector<std::string>{"send:candidate:l1", "recv:candidate", "add:r1", "recv:offer",
                                            "recv:candidate", "add:r2", "recv:empty", "send:candidate:l2",
                                            "recv:empty", "send:candidate:l3", "recv:empty", "send:candidate:l4",
                                            "recv:empty", "send:candidate:l5", "recv:empty", "recv:empty"}));
  EXPECT_EQ(peer.Offers(), 0);
  EXPECT_EQ(peer.Added(), (std::vector<std::string>{"r1", "r2"}));
}

TEST(Pump, CancelWhileWaitingForATickReturnsAtOnce) {
  auto journal = std::make_shared<Journal>();
  FakeRoom room(journal);
  FakePeer peer(journal);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // An hour between ticks: only the cancellation can end the wait.
  auto result = std::async(std::launch::async, [&, c = ctx] { return webrtc::PumpCandidates(c, room, peer, 1h); });
  ASSERT_TRUE(room.EmptyReceiveSignal(0).WaitFor(10s));
  cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  base::Error perr = result.get();
  EXPECT_FALSE(perr) << perr.Message();
}

TEST(Pump, EndsOfThePump) {
  const base::Error apiErr = signaling::apiErrorFromEnvelope(4004, "room not found");
  const base::Error addErr = base::NewError("bad candidate");
  {
    SCOPED_TRACE("receive error");
    auto journal = std::make_shared<Journal>();
    FakeRoom room(journal);
    FakePeer peer(journal);
    room.PushError(apiErr);
    EXPECT_TRUE(webrtc::PumpCandidates(base::Context::Background(), room, peer, 0ms) == apiErr);
  }
  {
    SCOPED_TRACE("add error");
    auto journal = std::make_shared<Journal>();
    FakeRoom room(journal);
    FakePeer peer(journal);
    room.Push(Msg("candidate", "bad"));
    peer.FailAdd(addErr);
    EXPECT_TRUE(webrtc::PumpCandidates(base::Context::Background(), room, peer, 0ms) == addErr);
  }
  {
    SCOPED_TRACE("context end seen by receive");
    auto journal = std::make_shared<Journal>();
    FakeRoom room(journal);
    FakePeer peer(journal);
    room.PushError(base::Wrap("Get \"http://127.0.0.1:1/x\"", base::ErrCanceled));
    EXPECT_FALSE(webrtc::PumpCandidates(base::Context::Background(), room, peer, 0ms));
  }
  {
    SCOPED_TRACE("context end seen by the local candidate");
    auto journal = std::make_shared<Journal>();
    FakeRoom room(journal);
    FakePeer peer(journal);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1ns);
    ctx.Done().Wait();
    base::Error err = webrtc::PumpCandidates(ctx, room, peer, 0ms);
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.Message();
    cancel();
  }
}

}  // namespace
