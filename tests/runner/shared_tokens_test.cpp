#include "internal/runner/shared_tokens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/client/client.hpp"
#include "tests/runner/fake_agent_client.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;

client::TokenPair pair(const std::string& access, const std::string& refresh) {
  client::TokenPair p;
  p.AccessToken = access;
  p.RefreshToken = refresh;
  return p;
}

// A refresh that takes a while, as a real request does, and counts its calls
// from any thread.
class SlowRefreshClient : public testfake::FakeAgentClient {
 public:
  base::Result<client::TokenPair> Refresh(const std::string& refreshToken) override {
    calls++;
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(mu);
    used.push_back(refreshToken);
    return pair("A" + std::to_string(calls.load() + 1), "R" + std::to_string(calls.load() + 1));
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> used;
};

TEST(SharedAccessTokens, OneRenewalServesEveryoneWhoSawTheSameRejection) {
  auto fake = std::make_shared<SlowRefreshClient>();
  SharedAccessTokens tokens(fake, pair("A1", "R1"));
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      auto r = tokens.Renew("A1");
      got[i] = r.ok() ? *r : "error: " + r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  // The refresh token is good for one use: a second refresh would fail.
  EXPECT_EQ(fake->calls.load(), 1);
  EXPECT_EQ(fake->used, std::vector<std::string>{"R1"});
  for (const auto& g : got) EXPECT_EQ(g, "A2");
  EXPECT_EQ(tokens.Current(), "A2");

  // A later rejection of the new token renews again, with the new refresh token.
  auto again = tokens.Renew("A2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fake->used.back(), "R2");
}

TEST(SharedAccessTokens, FailedRenewalKeepsThePairAndAReplacementWins) {
  auto fake = std::make_shared<testfake::FakeAgentClient>();
  SharedAccessTokens tokens(fake, pair("A1", "R1"));
  fake->refresh.push_back(base::NewError("refresh refused"));
  auto failed = tokens.Renew("A1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "refresh refused");
  EXPECT_EQ(tokens.Current(), "A1");

  // A fresh login replaced the pair: a caller still holding the old token gets
  // the new one without another refresh.
  tokens.Replace(pair("L1", "LR1"));
  auto renewed = tokens.Renew("A1");
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(*renewed, "L1");
  EXPECT_EQ(fake->trace, std::vector<std::string>{"refresh R1"});
}

TEST(SharedAccessTokens, RejectionIsTheInvalidTokenAnswer) {
  SharedAccessTokens tokens(std::make_shared<testfake::FakeAgentClient>(), pair("A1", "R1"));
  base::Error invalid = base::MakeError<client::APIError>(4002, "token expired");
  EXPECT_TRUE(tokens.Rejected(base::Wrap("verify terminal connect failed", invalid)));
  EXPECT_TRUE(tokens.Rejected(base::NewError("decode response: body=Invalid Access Token")));
  EXPECT_FALSE(tokens.Rejected(base::NewError("connection refused")));
  EXPECT_FALSE(tokens.Rejected(base::Error()));
}

}  // namespace
}  // namespace runner
