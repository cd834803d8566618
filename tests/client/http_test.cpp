// The HTTP transport: escaping, time-out, cancellation and TLS trust, against
// the development control server on loopback.
#include "internal/client/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/client/client.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/testpki.hpp"

namespace client {
namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::Fault;

TEST(Escape, PathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"../x", "..%2Fx"},
      {"\xc3\xa9\x01\xff", "%C3%A9%01%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PathEscape(in), out) << in;
}

TEST(Escape, QueryComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b&c", "a+b%26c"},
      {"a+b", "a%2Bb"},
      {"=?#/%", "%3D%3F%23%2F%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QueryEscape(in), out) << in;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = DevServer::Start({}, &error);
    ASSERT_TRUE(server_) << error;
  }

  std::string loginURL() const { return server_->BaseURL() + "/api/auth/login"; }
  std::string loginBody() const {
    return R"({"account":")" + server_->Account() + R"(","client_type":"agent","password":")" +
           server_->Password() + R"("})";
  }
  const Headers json = {{"Content-Type", "application/json"}};

  // Waits until the server has seen `n` requests of `operation`.
  bool waitForRequests(const std::string& operation, size_t n) {
    support::Deadline deadline = 10s;
    while (!deadline.Passed()) {
      if (server_->Requests(operation).size() >= n) return true;
      base::SleepContext(base::Context::Background(), 20ms);
    }
    return false;
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(HttpTest, AnswersOfAnyStatusAreDelivered) {
  HttpClient http;
  auto ok = http.Do(base::Context::Background(), "POST", loginURL(), json, loginBody());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_NE(ok->Body.find("\"access_token\""), std::string::npos);

  ASSERT_TRUE(server_->Fail("login", Fault::Body(503, "down for maintenance")));
  auto down = http.Do(base::Context::Background(), "POST", loginURL(), json, loginBody());
  ASSERT_TRUE(down.ok()) << down.error().Message();
  EXPECT_EQ(down->Status, 503);
  EXPECT_EQ(down->Body, "down for maintenance");
}

// An answer is a small JSON document; a server that sends more cannot make
// the agent hold it (a 1.2 GB answer once took 1 GB of memory).
TEST_F(HttpTest, AnAnswerPastEightMiBIsAnError) {
  HttpClient http;
  const size_t limit = 8 * 1024 * 1024;
  ASSERT_TRUE(server_->Fail("login", Fault::Body(200, std::string(1024, 'x')).Repeated(limit / 1024)));
  auto whole = http.Do(base::Context::Background(), "POST", loginURL(), json, loginBody());
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->Body.size(), limit);

  ASSERT_TRUE(server_->Fail("login", Fault::Body(200, "x").Repeated(limit + 1)));
  auto over = http.Do(base::Context::Background(), "POST", loginURL(), json, loginBody());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "Post \"" + loginURL() + "\": response body larger than 8388608 bytes");
}

TEST_F(HttpTest, SlowAnswerRunsIntoTheTimeOut) {
  ASSERT_TRUE(server_->Fail("login", Fault::Delay(5s)));
  HttpClient http(300ms);
  EXPECT_EQ(http.Timeout(), 300ms);
  auto res = http.Do(base::Context::Background(), "POST", loginURL(), json, loginBody());
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrTimeout));
  EXPECT_EQ(res.error().Message(), "Post \"" + loginURL() + "\": request timed out after 300ms");

  // Through the API client the time-out is returned unwrapped.
  Client c = NewWithHTTPClient(server_->BaseURL(), std::make_shared<HttpClient>(300ms));
  ASSERT_TRUE(server_->Fail("login", Fault::Delay(5s)));
  auto login = c.Login(server_->Account(), server_->Password(), "agent");
  EXPECT_TRUE(login.error().Is(ErrTimeout));
  EXPECT_EQ(login.error().Message(), "Post \"" + loginURL() + "\": request timed out after 300ms");
}

TEST_F(HttpTest, DefaultTimeOutIsTenSeconds) {
  EXPECT_EQ(HttpClient().Timeout(), 10s);
  EXPECT_EQ(NewWithHTTPClient(server_->BaseURL(), nullptr).HTTP()->Timeout(), 10s);
  EXPECT_EQ(New(server_->BaseURL()).HTTP()->Timeout(), 10s);
}

TEST_F(HttpTest, CancellationEndsAWaitingRequest) {
  // The answer would come after 30 s and the time-out after 20 s: only the
  // cancellation can end this request with a cancellation error.
  ASSERT_TRUE(server_->Fail("login", Fault::Delay(30s)));
  HttpClient http(20s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<HttpResponse>> res;
  std::thread caller([&] { res = http.Do(ctx, "POST", loginURL(), json, loginBody()); });
  ASSERT_TRUE(waitForRequests("login", 1));
  cancel();
  caller.join();
  ASSERT_FALSE(res->ok());
  EXPECT_TRUE(res->error().Is(base::ErrCanceled));
  EXPECT_EQ(res->error().Message(), "Post \"" + loginURL() + "\": context canceled");
  ASSERT_TRUE(server_->ClearFaults());

  // A deadline on the context ends it the same way.
  ASSERT_TRUE(server_->Fail("login", Fault::Delay(30s)));
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto late = http.Do(dctx, "POST", loginURL(), json, loginBody());
  dcancel();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded)) << late.error().Message();
  ASSERT_TRUE(server_->ClearFaults());

  // A context that has already ended sends nothing.
  ASSERT_TRUE(server_->ClearRequests());
  auto none = http.Do(ctx, "POST", loginURL(), json, loginBody());
  EXPECT_TRUE(none.error().Is(base::ErrCanceled));
  EXPECT_TRUE(server_->Requests("login").empty());

  // The client stays usable after cut-off requests.
  auto after = http.Do(base::Context::Background(), "POST", loginURL(), json, loginBody());
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->Status, 200);
}

TEST_F(HttpTest, ConcurrentRequestsWithCancellations) {
  HttpClient http;
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Every third request is cancelled at once, racing with its own start.
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        std::thread canceller;
        if (i % 3 == 0) canceller = std::thread(cancel);
        auto res = http.Do(ctx, "POST", loginURL(), json, loginBody());
        if (canceller.joinable()) canceller.join();
        cancel();
        if (res.ok() ? res->Status != 200 : !res.error().Is(base::ErrCanceled)) bad[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// SSL_CERT_FILE set for one scope; the HTTP client reads it when it is made.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::optional<std::string>& path) {
    if (const char* old = ::getenv("SSL_CERT_FILE")) old_ = old;
    if (path) {
      ::setenv("SSL_CERT_FILE", path->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(HttpTLS, TrustComesFromSSLCertFile) {
  support::TempDir dir("client-tls");
  ASSERT_FALSE(dir.Path().empty());
  std::string error;
  auto pki = support::MakeTestPKI(dir.Path(), &error);
  ASSERT_TRUE(pki) << error;
  support::TempDir otherDir("client-tls-other");
  auto other = support::MakeTestPKI(otherDir.Path(), &error);
  ASSERT_TRUE(other) << error;

  support::DevServerOptions opts;
  opts.tlsCert = pki->serverCert;
  opts.tlsKey = pki->serverKey;
  opts.tlsCAFile = pki->caCert;
  auto server = DevServer::Start(opts, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_EQ(server->BaseURL().rfind("https://", 0), 0u) << server->BaseURL();

  {
    ScopedCertFile trust(pki->caCert);
    Client c = New(server->BaseURL());
    auto pair = c.Login(server->Account(), server->Password(), "agent");
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_FALSE(pair->AccessToken.empty());
    // Several requests over the same client (and pooled connections).
    for (int i = 0; i < 3; i++) {
      auto dev = c.RegisterDevice(pair->AccessToken, RegisterDeviceRequest{"n", "windows", "fp", "v", {""}, ""});
      EXPECT_TRUE(dev.ok()) << dev.error().Message();
    }
  }

  struct Case {
    std::string name;
    std::optional<std::string> certFile;
  };
  const std::vector<Case> untrusted = {
      {"another CA", other->caCert},
      {"system store", std::nullopt},
      {"not a file", dir.Path()},
      {"missing file", dir.File("absent.pem")},
  };
  for (const Case& k : untrusted) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(server->ClearRequests());
    ScopedCertFile trust(k.certFile);
    // Loading the whole system store is slow on a busy machine under the
    // sanitizers; the verdict, not the speed, is what counts here.
    Client c = NewWithHTTPClient(server->BaseURL(), std::make_shared<HttpClient>(60s));
    auto pair = c.Login(server->Account(), server->Password(), "agent");
    ASSERT_FALSE(pair.ok());
    const std::string msg = pair.error().Message();
    EXPECT_EQ(msg.rfind("Post \"" + server->BaseURL() + "/api/auth/login\": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
    // The request never reached the server, so the password never left.
    EXPECT_TRUE(server->Requests("login").empty());
  }
}

}  // namespace
}  // namespace client
