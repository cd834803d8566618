#include "cmd/agent/bootstrap_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "tests/runner/log_capture.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A runner whose attempts fail with "boom N" until `failures` have failed.
struct ScriptedRunner {
  explicit ScriptedRunner(int failuresFirst = 0) : failures(failuresFirst) {}

  int failures;
  int calls = 0;
  std::vector<base::Error> errors;

  sessionBootstrapRunner fn() {
    return [this](const runner::Config& cfg) -> base::Result<runner::SessionBootstrapResult> {
      calls++;
      if (calls <= failures) {
        errors.push_back(base::NewError("login: boom " + std::to_string(calls)));
        return errors.back();
      }
      runner::SessionBootstrapResult r;
      r.AccessToken = "token-" + cfg.Account;
      r.DeviceID = "dev-1";
      return r;
    };
  }
};

runner::Config configFor(const std::string& account) {
  runner::Config cfg;
  cfg.Account = account;
  return cfg;
}

TEST(BootstrapRetry, EffectiveBackoff) {
  struct Case {
    base::Duration initial, max, wantWait, wantBound;
  };
  const std::vector<Case> cases = {
      {0s, 0s, 2s, 30s},   {-3s, -1s, 2s, 30s}, {3s, 10s, 3s, 10s},
      {40s, 0s, 40s, 40s}, {5s, 1s, 5s, 5s},    {1ms, 2ms, 1ms, 2ms},
  };
  for (const auto& c : cases) {
    auto [wait, bound] = effectiveBackoff({c.initial, c.max, 0});
    EXPECT_EQ(wait, c.wantWait) << base::FormatDuration(c.initial) << " " << base::FormatDuration(c.max);
    EXPECT_EQ(bound, c.wantBound) << base::FormatDuration(c.initial) << " " << base::FormatDuration(c.max);
  }
}

TEST(BootstrapRetry, WaitsDoubleUpToTheBound) {
  ScriptedRunner run(5);
  testlog::LogCapture logs;
  auto res = runSessionBootstrapWithRetry(base::Context::Background(), configFor("acc"), run.fn(), {3ms, 10ms, 0});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->AccessToken, "token-acc");  // the config reaches every attempt
  EXPECT_EQ(run.calls, 6);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "agent bootstrap attempt failed attempt=1 retry_in=3ms err=login: boom 1",
                              "agent bootstrap attempt failed attempt=2 retry_in=6ms err=login: boom 2",
                              "agent bootstrap attempt failed attempt=3 retry_in=10ms err=login: boom 3",
                              "agent bootstrap attempt failed attempt=4 retry_in=10ms err=login: boom 4",
                              "agent bootstrap attempt failed attempt=5 retry_in=10ms err=login: boom 5",
                              "agent bootstrap retry recovered attempt=6",
                          }));
}

TEST(BootstrapRetry, FirstTimeSuccessWritesNothing) {
  ScriptedRunner run;
  testlog::LogCapture logs;
  auto res = runSessionBootstrapWithRetry(base::Context::Background(), configFor("a"), run.fn(), {});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(run.calls, 1);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(BootstrapRetry, BoundIsRaisedToTheFirstWait) {
  ScriptedRunner run(3);
  testlog::LogCapture logs;
  auto res = runSessionBootstrapWithRetry(base::Context::Background(), configFor("a"), run.fn(), {15ms, 5ms, 0});
  ASSERT_TRUE(res.ok());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_NE(lines[i].find(" retry_in=15ms "), std::string::npos) << lines[i];
}

TEST(BootstrapRetry, AttemptLimitReturnsTheLastError) {
  ScriptedRunner run(100);
  testlog::LogCapture logs;
  auto res = runSessionBootstrapWithRetry(base::Context::Background(), configFor("a"), run.fn(), {1ms, 2ms, 2});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(run.calls, 2);
  ASSERT_EQ(run.errors.size(), 2u);
  EXPECT_TRUE(res.error() == run.errors[1]);
  EXPECT_EQ(res->AccessToken, "");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "agent bootstrap attempt failed attempt=1 retry_in=1ms err=login: boom 1",
                              "agent bootstrap attempt failed attempt=2 retry_in=2ms err=login: boom 2",
                          }));
}

TEST(BootstrapRetry, ContextEndingDuringAWaitStopsTheLoop) {
  // The wait is an hour: only the cancellation can end this test in time.
  ScriptedRunner run(100);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal firstFailure;
  testlog::LogCapture logs([&](std::string_view) { firstFailure.Raise(); });
  base::Result<runner::SessionBootstrapResult> res;
  std::thread loop([&, ctx = ctx] {
    res = runSessionBootstrapWithRetry(ctx, configFor("a"), run.fn(), {1h, 0s, 0});
  });
  ASSERT_TRUE(firstFailure.WaitFor(30s));
  cancel();
  loop.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::ErrCanceled));
  EXPECT_EQ(res.error().Message(), "context canceled");
  EXPECT_EQ(run.calls, 1);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"agent bootstrap attempt failed attempt=1 retry_in=1h0m0s err=login: boom 1"});

  // A deadline ends it the same way; zero settings mean a first wait of 2 s.
  ScriptedRunner again(100);
  testlog::LogCapture logs2;
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto late = runSessionBootstrapWithRetry(dctx, configFor("a"), again.fn(), {});
  dcancel();
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(again.calls, 1);
  EXPECT_EQ(logs2.Lines(), std::vector<std::string>{"agent bootstrap attempt failed attempt=1 retry_in=2s err=login: boom 1"});
}

TEST(BootstrapRetry, AnEndedContextStillGetsTheFirstAttempt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ScriptedRunner ok;
  auto res = runSessionBootstrapWithRetry(ctx, configFor("a"), ok.fn(), {1h, 0s, 0});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(ok.calls, 1);

  ScriptedRunner failing(1);
  testlog::LogCapture logs;
  auto failed = runSessionBootstrapWithRetry(ctx, configFor("a"), failing.fn(), {1h, 0s, 0});
  EXPECT_TRUE(failed.error().Is(base::ErrCanceled));
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(BootstrapRetry, ARunningAttemptIsNotInterrupted) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  sessionBootstrapRunner run = [&, cancel = cancel](const runner::Config&) -> base::Result<runner::SessionBootstrapResult> {
    calls++;
    cancel();  // ends the context while the attempt is still under way
    runner::SessionBootstrapResult r;
    r.DeviceID = "dev-1";
    return r;
  };
  auto res = runSessionBootstrapWithRetry(ctx, configFor("a"), run, {1ms, 1ms, 0});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->DeviceID, "dev-1");
  EXPECT_EQ(calls, 1);
}

TEST(BootstrapRetry, StartupCompletionLine) {
  ScriptedRunner run(1);
  sessionBootstrapRunner full = [&](const runner::Config& cfg) -> base::Result<runner::SessionBootstrapResult> {
    auto r = run.fn()(cfg);
    if (!r.ok()) return r;
    r->CreatedSession.SessionID = "sess-created";
    r->SessionDetail.SessionID = "sess-detail";
    r->SessionDetail.Status = "ready";
    r->TimelineItemCount = 4;
    return r;
  };
  testlog::LogCapture logs;
  // The duration counts from the given start, waits included.
  auto res = bootstrapAtStartup(base::Clock::now() - 1500ms, configFor("a"), {1ms, 1ms, 0}, full);
  EXPECT_EQ(res.DeviceID, "dev-1");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "agent bootstrap retry recovered attempt=2");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[2], m,
                               std::regex("agent bootstrap flow completed duration_ms=([0-9]+) error_code=0 "
                                          "device_id=dev-1 created_session_id=sess-created session_id=sess-detail "
                                          "status=ready timeline_items=4")))
      << lines[2];
  EXPECT_GE(std::stoll(m[1].str()), 1500);
}

TEST(BootstrapRetryDeathTest, FailedStartupIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sessionBootstrapRunner failing = [](const runner::Config&) -> base::Result<runner::SessionBootstrapResult> {
    return base::NewError("login: no way");
  };
  EXPECT_EXIT(bootstrapAtStartup(base::Clock::now(), configFor("a"), {1ms, 1ms, 1}, failing),
              ::testing::ExitedWithCode(1),
              "agent bootstrap attempt failed attempt=1 retry_in=1ms err=login: no way\n"
              "[0-9/]+ [0-9:]+ agent bootstrap flow failed duration_ms=[0-9]+ error_code=bootstrap_failed\n"
              "[0-9/]+ [0-9:]+ login: no way\n");
}

}  // namespace
}  // namespace agent
