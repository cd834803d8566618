#include "internal/runner/refresh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/runner/fake_agent_client.hpp"
#include "tests/runner/log_capture.hpp"

namespace runner {
namespace {

using testfake::FakeAgentClient;
using testfake::Pair;
using testfake::Rejected;
using testfake::SessionWith;

TEST(Refresh, RecognisesARejectedAccessToken) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"code 4002 inside a wrap", base::Wrap("get session", Rejected("get session failed", 4002, "expired")), true},
      {"code 4002 without message", client::apiErrorFromEnvelope(4002, ""), true},
      {"other code, phrase in capitals", Rejected("create session failed", 4010, "INVALID ACCESS TOKEN"), true},
      {"other code, mixed case", Rejected("x", 401, "Invalid Access Token for user"), true},
      {"decode error quoting a plain-text body",
       base::WrapText("decode response: ", base::NewError("syntax error"), " body=Invalid access token"), true},
      {"plain error with the phrase", base::NewError("upstream: invalid access token"), true},
      {"same words in another order", Rejected("x", 4010, "access token invalid"), false},
      {"other words", Rejected("x", 4001, "invalid account or password"), false},
      {"other code", Rejected("x", 4003, "invalid refresh token"), false},
      {"no error", base::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInvalidAccessTokenError(c.err), c.want) << c.name;
}

TEST(Refresh, RefreshTokensUpdatesThePairInPlace) {
  FakeAgentClient c;
  client::TokenPair tokens = Pair("user-1", "a1", "r1", 60);
  c.refresh.push_back(Pair("", "a2", "", 120));  // no user id, and an empty refresh token
  base::Result<client::TokenPair> got = refreshTokens(c, tokens);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(tokens.UserID, "user-1");
  EXPECT_EQ(tokens.AccessToken, "a2");
  EXPECT_EQ(tokens.RefreshToken, "");
  EXPECT_EQ(tokens.ExpiresIn, 120);
  EXPECT_EQ(got->AccessToken, "a2");
  EXPECT_EQ(got->UserID, "user-1");
  EXPECT_EQ(c.trace, std::vector<std::string>{"refresh r1"});

  c.refresh.push_back(Pair("user-2", "a3", "r3", 5));
  ASSERT_TRUE(refreshTokens(c, tokens).ok());
  EXPECT_EQ(tokens.UserID, "user-2");

  // A failed refresh leaves the pair alone and returns the error unchanged.
  base::Error rejected = Rejected("refresh failed", 4003, "invalid refresh token");
  c.refresh.push_back(rejected);
  client::TokenPair before = tokens;
  base::Result<client::TokenPair> failed = refreshTokens(c, tokens);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error() == rejected);
  EXPECT_EQ(failed->AccessToken, "");
  EXPECT_EQ(tokens.AccessToken, before.AccessToken);
  EXPECT_EQ(tokens.RefreshToken, before.RefreshToken);
  EXPECT_EQ(tokens.UserID, before.UserID);
}

// The four wrappers behave alike; each case says how to call one and how to
// queue its operation's answers.
struct WrapperCase {
  std::string name;
  std::string op;       // the fake's trace word
  std::string args;     // what follows the token in the trace
  std::string logLine;  // its recovery line
  std::function<void(FakeAgentClient&, base::Error)> queueFailure;
  std::function<void(FakeAgentClient&, const std::string&)> queueSuccess;  // marks the answer with a text
  std::function<std::pair<base::Error, std::string>(FakeAgentClient&, client::TokenPair&)> call;
};

std::vector<WrapperCase> wrapperCases() {
  return {
      {"create", "create", "dev-1 app-1", "agent recovery action=refresh_token step=create_session",
       [](FakeAgentClient& c, base::Error e) { c.createSession.push_back(e); },
       [](FakeAgentClient& c, const std::string& mark) { c.createSession.push_back(SessionWith(mark, "")); },
       [](FakeAgentClient& c, client::TokenPair& t) {
         auto r = createSessionWithRefreshRetry(c, t, "dev-1", "app-1");
         return std::make_pair(r.error(), r->SessionID);
       }},
      {"get", "get", "sess-1", "agent recovery action=refresh_token step=get_session",
       [](FakeAgentClient& c, base::Error e) { c.getSession.push_back(e); },
       [](FakeAgentClient& c, const std::string& mark) { c.getSession.push_back(SessionWith(mark, "")); },
       [](FakeAgentClient& c, client::TokenPair& t) {
         auto r = getSessionWithRefreshRetry(c, t, "sess-1");
         return std::make_pair(r.error(), r->SessionID);
       }},
      {"update", "update", "sess-1 confirming",
       "agent recovery action=refresh_token step=update_session_status status=confirming",
       [](FakeAgentClient& c, base::Error e) { c.updateSession.push_back(e); },
       [](FakeAgentClient& c, const std::string& mark) { c.updateSession.push_back(SessionWith(mark, "")); },
       [](FakeAgentClient& c, client::TokenPair& t) {
         auto r = updateSessionWithRefreshRetry(c, t, "sess-1", "confirming");
         return std::make_pair(r.error(), r->SessionID);
       }},
      {"timeline", "timeline", "sess-1", "agent recovery action=refresh_token step=get_session_timeline",
       [](FakeAgentClient& c, base::Error e) { c.timeline.push_back(e); },
       [](FakeAgentClient& c, const std::string& mark) {
         client::SessionTimeline tl;
         tl.Items.resize(1);
         tl.Items[0].Event = mark;
         c.timeline.push_back(tl);
       },
       [](FakeAgentClient& c, client::TokenPair& t) {
         auto r = getSessionTimelineWithRefreshRetry(c, t, "sess-1");
         return std::make_pair(r.error(), r->Items.empty() ? std::string() : r->Items[0].Event);
       }},
  };
}

TEST(Refresh, WrappersRefreshOnceAndRepeatTheCall) {
  for (const auto& w : wrapperCases()) {
    SCOPED_TRACE(w.name);
    FakeAgentClient c;
    client::TokenPair tokens = Pair("u", "a1", "r1");
    w.queueFailure(c, Rejected("x failed", 4002, "invalid access token"));
    c.refresh.push_back(Pair("u", "a2", "r2"));
    w.queueSuccess(c, "second");
    testlog::LogCapture logs;
    auto [err, mark] = w.call(c, tokens);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(mark, "second");
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{w.logLine});
    EXPECT_EQ(c.trace, (std::vector<std::string>{w.op + " a1 " + w.args, "refresh r1", w.op + " a2 " + w.args}));
    EXPECT_EQ(tokens.AccessToken, "a2");
    EXPECT_EQ(tokens.RefreshToken, "r2");
  }
}

TEST(Refresh, WrappersReturnTheSecondRejectionWithoutAnotherRefresh) {
  for (const auto& w : wrapperCases()) {
    SCOPED_TRACE(w.name);
    FakeAgentClient c;
    client::TokenPair tokens = Pair("u", "a1", "r1");
    w.queueFailure(c, Rejected("x failed", 4002, "first"));
    c.refresh.push_back(Pair("u", "a2", "r2"));
    base::Error second = Rejected("x failed", 4002, "second");
    w.queueFailure(c, second);
    testlog::LogCapture logs;
    auto [err, mark] = w.call(c, tokens);
    EXPECT_TRUE(err == second);
    EXPECT_EQ(mark, "");
    EXPECT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(c.trace.size(), 3u);
  }
}

TEST(Refresh, WrappersReportAFailedRefresh) {
  for (const auto& w : wrapperCases()) {
    SCOPED_TRACE(w.name);
    FakeAgentClient c;
    client::TokenPair tokens = Pair("u", "a1", "r1");
    w.queueFailure(c, Rejected("x failed", 4002, "invalid access token"));
    c.refresh.push_back(Rejected("refresh failed", 4003, "invalid refresh token"));
    testlog::LogCapture logs;
    auto [err, mark] = w.call(c, tokens);
    EXPECT_EQ(err.Message(), "refresh token: refresh failed: api error code=4003 message=invalid refresh token");
    ASSERT_NE(err.As<client::APIError>(), nullptr);
    EXPECT_EQ(err.As<client::APIError>()->Code, 4003);
    EXPECT_EQ(mark, "");
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{w.logLine});
    EXPECT_EQ(c.trace, (std::vector<std::string>{w.op + " a1 " + w.args, "refresh r1"}));
    EXPECT_EQ(tokens.AccessToken, "a1");
  }
}

TEST(Refresh, OtherErrorsPassThroughUntouched) {
  for (const auto& w : wrapperCases()) {
    SCOPED_TRACE(w.name);
    FakeAgentClient c;
    client::TokenPair tokens = Pair("u", "a1", "r1");
    base::Error other = Rejected("x failed", 4010, "access token invalid");
    w.queueFailure(c, other);
    testlog::LogCapture logs;
    auto [err, mark] = w.call(c, tokens);
    EXPECT_TRUE(err == other);
    EXPECT_TRUE(logs.Lines().empty());
    EXPECT_EQ(c.trace.size(), 1u);
  }
}

}  // namespace
}  // namespace runner
