// The room poll loop with a scripted room listing: which rooms are handed
// out in each mode, how failures are counted, and when it re-bootstraps.
#include "internal/runner/poll_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel_async.hpp"
#include "internal/base/context.hpp"
#include "internal/base/loop.hpp"
#include "tests/base/error_printer.hpp"
#include "tests/runner/fake_agent_client.hpp"
#include "tests/runner/log_capture.hpp"
#include "tests/support/threads.hpp"

namespace {

using namespace std::chrono_literals;

client::TerminalSignalingRoom Room(std::string id) {
  client::TerminalSignalingRoom r;
  r.RoomID = std::move(id);
  r.TaskID = "task-" + r.RoomID;
  return r;
}

client::TerminalSignalingRooms Rooms(std::initializer_list<const char*> ids) {
  client::TerminalSignalingRooms rooms;
  for (const char* id : ids) rooms.Items.push_back(Room(id));
  return rooms;
}

// Answers room listings from a script and writes each call to a journal.
class ListingClient : public testfake::FakeAgentClient {
 public:
  using Script = std::function<base::Result<client::TerminalSignalingRooms>(int call)>;
  explicit ListingClient(Script script) : script_(std::move(script)) {}

  base::Result<client::TerminalSignalingRooms> ListTerminalSignalingRooms(const std::string& token,
                                                                          const std::string& deviceID) override {
    int call = calls_.fetch_add(1) + 1;
    auto r = script_(call);
    Note("list " + token + " " + deviceID + (r.ok() ? " ok" : " fail"));
    if (afterList_) afterList_(call);
    return r;
  }
  void Note(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back(std::move(entry));
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
  }
  int Calls() const { return calls_.load(); }
  // Runs after each listing (on the loop's thread), e.g. to end the loop.
  void AfterList(std::function<void(int)> fn) { afterList_ = std::move(fn); }

 private:
  Script script_;
  std::function<void(int)> afterList_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> journal_;
};

// --- one cycle ------------------------------------------------------------

TEST(PollOnce, OnlyUnseenRoomsAreHandledInListOrder) {
  ListingClient c([](int call) { return call == 1 ? Rooms({"A", "B"}) : Rooms({"A", "B", "C"}); });
  runner::SeenRooms seen;
  std::vector<std::string> handled;
  auto handler = [&](const std::string& token, const client::TerminalSignalingRoom& r) {
    handled.push_back(token + ":" + r.RoomID);
    return base::Error();
  };
  auto [n1, e1] = runner::PollTerminalSignalingRoomsOnce(c, "tok", "dev", seen, handler);
  auto [n2, e2] = runner::PollTerminalSignalingRoomsOnce(c, "tok", "dev", seen, handler);
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  EXPECT_EQ(n1, 2);
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(handled, (std::vector<std::string>{"tok:A", "tok:B", "tok:C"}));
  EXPECT_EQ(seen, (runner::SeenRooms{"A", "B", "C"}));
}

TEST(PollOnce, SynchronousHandlerFailureLeavesTheRoomAndTheRestForTheNextCycle) {
  ListingClient c([](int) { return Rooms({"A", "B"}); });
  runner::SeenRooms seen;
  std::vector<std::string> tried;
  const base::Error boom = base::NewError("boom");
  bool failA = true;
  auto handler = [&](const std::string&, const client::TerminalSignalingRoom& r) {
    tried.push_back(r.RoomID);
    return r.RoomID == "A" && failA ? boom : base::Error();
  };
  auto [n1, e1] = runner::PollTerminalSignalingRoomsOnce(c, "tok", "dev", seen, handler);
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(e1.Message(), "handle signaling room A: boom");
  EXPECT_TRUE(e1.Is(boom));
  EXPECT_TRUE(seen.empty());
  failA = false;
  auto [n2, e2] = runner::PollTerminalSignalingRoomsOnce(c, "tok", "dev", seen, handler);
  EXPECT_FALSE(e2);
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(tried, (std::vector<std::string>{"A", "A", "B"}));
}

TEST(PollOnce, AsynchronousHandlerFailureIsReportedFromItsTaskAndNotRetried) {
  ListingClient c([](int) { return Rooms({"A", "B"}); });
  runner::SeenRooms seen;
  std::mutex mu;
  std::vector<std::string> tried, errors;
  auto handler = [&](const std::string& token, const client::TerminalSignalingRoom& r) {
    std::lock_guard<std::mutex> lock(mu);
    tried.push_back(token + ":" + r.RoomID);
    return r.RoomID == "A" ? base::NewError("no offer") : base::Error();
  };
  auto onError = [&](const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(err.Message());
  };
  auto [n1, e1] = runner::PollTerminalSignalingRoomsAsyncOnce(c, "tok", "dev", seen, handler, onError);
  EXPECT_FALSE(e1);
  EXPECT_EQ(n1, 2);
  EXPECT_EQ(seen, (runner::SeenRooms{"A", "B"}));
  ASSERT_TRUE(runner::WaitForRoomTasks(base::Clock::now() + 10s));
  auto [n2, e2] = runner::PollTerminalSignalingRoomsAsyncOnce(c, "tok", "dev", seen, handler, onError);
  EXPECT_FALSE(e2);
  EXPECT_EQ(n2, 0);
  ASSERT_TRUE(runner::WaitForRoomTasks(base::Clock::now() + 10s));
  std::lock_guard<std::mutex> lock(mu);
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, (std::vector<std::string>{"tok:A", "tok:B"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"handle signaling room A: no offer"}));
}

// A room coroutine that counts its start, then holds until `release`.
boost::asio::awaitable<base::Error> HeldRoom(std::string roomID, base::Signal release,
                                             std::shared_ptr<std::atomic<int>> started, int all,
                                             base::Signal allStarted) {
  if (started->fetch_add(1) + 1 == all) allStarted.Raise();
  co_await base::AsyncWait(release, boost::asio::use_awaitable);
  co_return roomID == "A" ? base::NewError("no offer") : base::Error();
}

// Rooms as coroutines on the loop: each counts as a room task until it ends,
// a failure is reported from it once and the room is not tried again, and
// rooms held open at once take no thread each.
TEST(PollOnce, CoroutineRoomsAreCountedReportedAndTakeNoThreadEach) {
  constexpr int kRooms = 20;
  client::TerminalSignalingRooms rooms;
  rooms.Items.push_back(Room("A"));
  for (int i = 1; i < kRooms; i++) rooms.Items.push_back(Room("R" + std::to_string(i)));
  ListingClient c([&](int) { return rooms; });
  runner::SeenRooms seen;
  base::Signal release, allStarted;
  auto started = std::make_shared<std::atomic<int>>(0);
  runner::AsyncTerminalSignalingRoomHandler handler = [&](std::string token, client::TerminalSignalingRoom r) {
    EXPECT_EQ(token, "tok");
    return HeldRoom(r.RoomID, release, started, kRooms, allStarted);
  };
  std::mutex mu;
  std::vector<std::string> errors;
  auto onError = [&](const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(err.Message());
  };
  // The loop's threads are there before the count. Threads of earlier tests
  // may still be on their way out, so the count may only fall meanwhile.
  base::Loop::Shared();
  const size_t before = testsupport::ThreadsOfThisProcess();

  auto [n1, e1] = runner::PollTerminalSignalingRoomsAsyncOnce(c, "tok", "dev", seen, handler, onError);
  EXPECT_FALSE(e1);
  EXPECT_EQ(n1, kRooms);
  ASSERT_TRUE(allStarted.WaitFor(10s));
  EXPECT_EQ(runner::ActiveRoomTasks(), kRooms);
  EXPECT_LE(testsupport::ThreadsOfThisProcess(), before);
  EXPECT_FALSE(runner::WaitForRoomTasks(base::Clock::now()));

  release.Raise();
  ASSERT_TRUE(runner::WaitForRoomTasks(base::Clock::now() + 10s));
  EXPECT_EQ(runner::ActiveRoomTasks(), 0);
  auto [n2, e2] = runner::PollTerminalSignalingRoomsAsyncOnce(c, "tok", "dev", seen, handler, onError);
  EXPECT_FALSE(e2);
  EXPECT_EQ(n2, 0);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{"handle signaling room A: no offer"}));
}

TEST(PollOnce, ListingFailureIsWrapped) {
  const base::Error cause = testfake::Rejected("list rooms", 5000, "internal");
  ListingClient c([&](int) { return base::Result<client::TerminalSignalingRooms>(cause); });
  runner::SeenRooms seen;
  auto handler = [](const std::string&, const client::TerminalSignalingRoom&) { return base::Error(); };
  for (bool async : {false, true}) {
    auto [n, err] = async ? runner::PollTerminalSignalingRoomsAsyncOnce(c, "t", "d", seen, handler, nullptr)
                          : runner::PollTerminalSignalingRoomsOnce(c, "t", "d", seen, handler);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err.Message(), "list terminal signaling rooms: " + cause.Message());
    EXPECT_TRUE(err.Is(cause));
  }
}

// --- the loop -------------------------------------------------------------

TEST(PollLoop, WithoutHandlerItDoesNotStart) {
  ListingClient c([](int) { return Rooms({}); });
  runner::TerminalSignalingPollConfig cfg;
  base::Error err = runner::RunTerminalSignalingRoomPollLoop(base::Context::Background(), c, cfg);
  EXPECT_EQ(err.Message(), "terminal signaling room handler is required");
  EXPECT_EQ(c.Calls(), 0);
}

TEST(PollLoop, FirstCycleRunsAtOnceAndAnEndedContextStillGetsOne) {
  runner::TerminalSignalingPollConfig cfg;
  cfg.PollInterval = 1h;  // only the first cycle can run within the test
  cfg.Handler = [](const std::string&, const client::TerminalSignalingRoom&) { return base::Error(); };
  {
    SCOPED_TRACE("cancelled after the first listing");
    ListingClient c([](int) { return Rooms({"A"}); });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    c.AfterList([cancel = cancel](int) { cancel(); });
    EXPECT_FALSE(runner::RunTerminalSignalingRoomPollLoop(ctx, c, cfg));
    EXPECT_EQ(c.Calls(), 1);
  }
  {
    SCOPED_TRACE("already ended");
    ListingClient c([](int) { return Rooms({"A"}); });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_FALSE(runner::RunTerminalSignalingRoomPollLoop(ctx, c, cfg));
    EXPECT_EQ(c.Calls(), 1);
  }
}

TEST(PollLoop, CancelWhileWaitingForTheNextCycleReturnsPromptly) {
  ListingClient c([](int) { return Rooms({}); });
  base::Signal listed;
  c.AfterList([&](int) { listed.Raise(); });
  runner::TerminalSignalingPollConfig cfg;
  cfg.PollInterval = 1h;
  cfg.Handler = [](const std::string&, const client::TerminalSignalingRoom&) { return base::Error(); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&, c2 = ctx] { return runner::RunTerminalSignalingRoomPollLoop(c2, c, cfg); });
  ASSERT_TRUE(listed.WaitFor(10s));
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(PollLoop, DefaultIntervalIsOneSecond) {
  ListingClient c([](int) { return Rooms({}); });
  std::vector<base::TimePoint> at;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c.AfterList([&, cancel = cancel](int call) {
    at.push_back(base::Clock::now());
    if (call == 2) cancel();
  });
  runner::TerminalSignalingPollConfig cfg;
  cfg.PollInterval = 0s;
  cfg.Handler = [](const std::string&, const client::TerminalSignalingRoom&) { return base::Error(); };
  EXPECT_FALSE(runner::RunTerminalSignalingRoomPollLoop(ctx, c, cfg));
  ASSERT_EQ(at.size(), 2u);
  // The second cycle can only come a whole interval after the first one ended.
  EXPECT_GE(at[1] - at[0], 1s);
}

// A scripted run of the loop: `outcomes` says for each listing whether it
// succeeds ('.'), fails ('x') or is refused with code 4002 ('!'); `boots`
// says for each re-bootstrap whether it succeeds with a new token ('n'),
// succeeds with an empty result ('e') or fails ('x'). The loop is ended after
// the last listing; the journal interleaves listings, re-bootstraps and the
// calls of the hook that follows a successful one.
struct Scripted {
  std::vector<std::string> journal;
  std::vector<std::string> errors;
  std::vector<std::string> logs;
};

Scripted RunScripted(const std::string& outcomes, const std::string& boots, int64_t threshold, bool withBootstrap = true) {
  ListingClient c([&](int call) -> base::Result<client::TerminalSignalingRooms> {
    char o = outcomes[static_cast<size_t>(call - 1)];
    if (o == 'x') return base::Result<client::TerminalSignalingRooms>(base::NewError("connection refused"));
    if (o == '!') return base::Result<client::TerminalSignalingRooms>(testfake::Rejected("list rooms", 4002, "invalid access token"));
    return Rooms({});
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c.AfterList([&, cancel = cancel](int call) {
    if (call == static_cast<int>(outcomes.size())) cancel();
  });
  Scripted out;
  std::mutex mu;
  runner::TerminalSignalingPollConfig cfg;
  cfg.AccessToken = "tok0";
  cfg.DeviceID = "dev0";
  cfg.PollInterval = 1ms;
  cfg.RebootstrapAfterFailures = threshold;
  cfg.Handler = [](const std::string&, const client::TerminalSignalingRoom&) { return base::Error(); };
  cfg.OnError = [&](const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    out.errors.push_back(err.Message());
  };
  int bootCalls = 0;
  if (withBootstrap) {
    cfg.Bootstrap = [&]() -> base::Result<runner::TerminalSignalingBootstrapResult> {
      char b = boots.at(static_cast<size_t>(bootCalls++));
      c.Note(std::string("bootstrap ") + b);
      if (b == 'x') return base::Result<runner::TerminalSignalingBootstrapResult>(base::NewError("login refused"));
      if (b == 'e') return runner::TerminalSignalingBootstrapResult{};
      return runner::TerminalSignalingBootstrapResult{"tok" + std::to_string(bootCalls), "dev" + std::to_string(bootCalls)};
    };
    // Journalled where it is called: only after a re-bootstrap that worked,
    // before the next listing.
    cfg.Rebootstrapped = [&] { c.Note("rebootstrapped"); };
  }
  testlog::LogCapture logs;
  EXPECT_FALSE(runner::RunTerminalSignalingRoomPollLoop(ctx, c, cfg));
  out.journal = c.Journal();
  out.logs = logs.Lines();
  return out;
}

TEST(PollLoop, ThresholdOfFailuresTriggersOneRebootstrapAndASuccessResetsTheCount) {
  Scripted r = RunScripted("xx.xxx.", "n", 3);
  EXPECT_EQ(r.journal, (std::vector<std::string>{"list tok0 dev0 fail", "list tok0 dev0 fail", "list tok0 dev0 ok",
                                                 "list tok0 dev0 fail", "list tok0 dev0 fail", "list tok0 dev0 fail",
                                                 "bootstrap n", "rebootstrapped", "list tok1 dev1 ok"}));
  EXPECT_EQ(r.errors.size(), 5u);
  EXPECT_EQ(r.errors[0], "list terminal signaling rooms: connection refused");
  EXPECT_EQ(r.logs, (std::vector<std::string>{"terminal signaling rebootstrap completed device_id=dev1"}));
}

TEST(PollLoop, RefusedTokenRebootstrapsOnTheFirstFailure) {
  Scripted r = RunScripted("!.", "n", 3);
  EXPECT_EQ(r.journal,
            (std::vector<std::string>{"list tok0 dev0 fail", "bootstrap n", "rebootstrapped", "list tok1 dev1 ok"}));
}

TEST(PollLoop, EmptyRebootstrapResultKeepsTheOldTokenButResetsTheCount) {
  Scripted r = RunScripted("xxxxx.", "e", 3);
  EXPECT_EQ(r.journal, (std::vector<std::string>{"list tok0 dev0 fail", "list tok0 dev0 fail", "list tok0 dev0 fail",
                                                 "bootstrap e", "rebootstrapped", "list tok0 dev0 fail", "list tok0 dev0 fail",
                                                 "list tok0 dev0 ok"}));
  EXPECT_EQ(r.logs, (std::vector<std::string>{"terminal signaling rebootstrap completed device_id=dev0"}));
}

TEST(PollLoop, FailingRebootstrapIsRetriedOnEveryLaterFailure) {
  Scripted r = RunScripted("xxxxx.", "xxn", 3);
  EXPECT_EQ(r.journal, (std::vector<std::string>{"list tok0 dev0 fail", "list tok0 dev0 fail", "list tok0 dev0 fail",
                                                 "bootstrap x", "list tok0 dev0 fail", "bootstrap x",
                                                 "list tok0 dev0 fail", "bootstrap n", "rebootstrapped", "list tok3 dev3 ok"}));
  int rebootErrors = 0;
  for (const auto& e : r.errors) rebootErrors += e == "terminal signaling rebootstrap: login refused";
  EXPECT_EQ(rebootErrors, 2);
}

TEST(PollLoop, WithoutBootstrapFailuresAreOnlyReported) {
  Scripted r = RunScripted("xx!xx", "", 3, /*withBootstrap=*/false);
  EXPECT_EQ(r.journal.size(), 5u);
  EXPECT_EQ(r.errors.size(), 5u);
  EXPECT_TRUE(r.logs.empty());
}

TEST(PollLoop, NonPositiveThresholdMeansThree) {
  for (int64_t threshold : {0, -1}) {
    SCOPED_TRACE(threshold);
    Scripted r = RunScripted("xxx.", "n", threshold);
    EXPECT_EQ(r.journal, (std::vector<std::string>{"list tok0 dev0 fail", "list tok0 dev0 fail",
                                                   "list tok0 dev0 fail", "bootstrap n", "rebootstrapped", "list tok1 dev1 ok"}));
  }
}

TEST(PollLoop, RoomsAfterARebootstrapGetTheNewToken) {
  ListingClient c([](int call) -> base::Result<client::TerminalSignalingRooms> {
    if (call == 1) return base::Result<client::TerminalSignalingRooms>(testfake::Rejected("list", 4002, "invalid access token"));
    return Rooms({"A"});
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c.AfterList([cancel = cancel](int call) {
    if (call == 3) cancel();
  });
  std::mutex mu;
  std::vector<std::string> handled;
  runner::TerminalSignalingPollConfig cfg;
  cfg.AccessToken = "old";
  cfg.DeviceID = "dev";
  cfg.PollInterval = 1ms;
  cfg.HandleAsync = true;
  cfg.Handler = [&](const std::string& token, const client::TerminalSignalingRoom& r) {
    std::lock_guard<std::mutex> lock(mu);
    handled.push_back(token + ":" + r.RoomID);
    return base::Error();
  };
  cfg.Bootstrap = [] { return base::Result<runner::TerminalSignalingBootstrapResult>({"new", ""}); };
  testlog::LogCapture logs;
  EXPECT_FALSE(runner::RunTerminalSignalingRoomPollLoop(ctx, c, cfg));
  ASSERT_TRUE(runner::WaitForRoomTasks(base::Clock::now() + 10s));
  EXPECT_EQ(c.Journal(), (std::vector<std::string>{"list old dev fail", "list new dev ok", "list new dev ok"}));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(handled, (std::vector<std::string>{"new:A"}));
}

}  // namespace
