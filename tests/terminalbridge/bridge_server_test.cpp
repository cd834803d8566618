// The bridge wiring against the development control server: admission by the
// LAN token, and the lifecycle events and log lines of connections.
#include "internal/terminalbridge/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/client/client.hpp"
#include "tests/support/devserver.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

namespace terminalbridge {
namespace {

using ::testing::HasSubstr;
using wstest::WSDriver;

constexpr std::chrono::seconds kWait{20};

// Collects log lines (without their time prefix) for as long as it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  bool WaitFor(const std::string& needle, int times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, std::chrono::steady_clock::now() + kWait,
                          [&] { return countLocked(needle) >= times; });
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(needle);
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  int countLocked(const std::string& needle) const {
    int n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TERMINAL_SHELL", "/bin/sh", 1); }

  void SetUp() override {
    dev_ = support::DevServer::Start();
    ASSERT_TRUE(dev_);
    client_ = std::make_shared<client::Client>(client::New(dev_->BaseURL()));
    auto tokens = client_->Login(dev_->Account(), dev_->Password(), "agent");
    ASSERT_TRUE(tokens) << tokens.error().Message();
    token_ = tokens->AccessToken;
    client::RegisterDeviceRequest reg;
    reg.DeviceName = "bridge-test";
    reg.DeviceOSType = "linux";
    reg.DeviceFingerprint = "fp-bridge-test";
    auto device = client_->RegisterDevice(token_, reg);
    ASSERT_TRUE(device) << device.error().Message();
    auto session = client_->CreateSession(token_, device->DeviceID, "app-1");
    ASSERT_TRUE(session) << session.error().Message();
    session_ = *session;
    ASSERT_FALSE(session_.LanToken.empty());
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
  }

  void StartServer() {
    Config cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.AccessToken = token_;
    cfg.Client = client_;
    auto made = NewServer(cfg);
    ASSERT_TRUE(made) << made.error().Message();
    server_ = std::move(made).value();
    base::Error err = server_->Listen();
    ASSERT_FALSE(err) << err.Message();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  std::string ConnectURL(const std::string& lanToken, const std::string& appDevice = "app-1",
                         const std::string& extra = "") const {
    return "ws://" + server_->BoundAddr() + "/terminal/connect?session_id=" + session_.SessionID +
           "&lan_token=" + lanToken + "&app_device_id=" + appDevice + extra;
  }

  // The events recorded so far that match.
  std::vector<support::TerminalEvent> EventsOf(const std::string& event) {
    std::vector<support::TerminalEvent> out;
    for (auto& e : dev_->Events()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

  // Waits until `n` events of the kind are recorded (recording follows the hook's log line).
  std::vector<support::TerminalEvent> WaitEvents(const std::string& event, size_t n) {
    support::Deadline deadline(kWait);
    auto events = EventsOf(event);
    while (events.size() < n && !deadline.Passed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      events = EventsOf(event);
    }
    return events;
  }

  std::unique_ptr<support::DevServer> dev_;
  std::shared_ptr<client::Client> client_;
  std::string token_;
  client::Session session_;
  std::unique_ptr<terminal::Server> server_;
  std::thread serving_;
};

TEST(BridgeNewServer, RequiresClientThenTokenAndFillsTheServerConfig) {
  Config none;
  auto a = NewServer(none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "client is required");

  Config noToken;
  noToken.Client = std::make_shared<client::Client>(client::New("http://127.0.0.1:9"));
  auto b = NewServer(noToken);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "access token is required");

  Config cfg = noToken;
  cfg.AccessToken = " ";  // not trimmed
  cfg.EnableLocalBrowser = true;
  auto c = NewServer(cfg);
  ASSERT_TRUE(c) << c.error().Message();
  const terminal::Config& sc = (*c)->config();
  EXPECT_EQ(sc.Addr, "127.0.0.1:18081");
  EXPECT_TRUE(sc.EnableLocalBrowser);
  EXPECT_TRUE(sc.SessionRegistry);
  EXPECT_TRUE(sc.Auth && sc.NewSession && sc.Hooks.Started && sc.Hooks.Detached && sc.Hooks.Closed && sc.Hooks.Error);
  EXPECT_FALSE(sc.Validate);
  EXPECT_EQ(sc.Path, "/terminal/connect");

  // A given registry is the server's registry.
  auto registry = terminal::NewSessionRegistry();
  cfg.SessionRegistry = registry;
  cfg.Addr = "127.0.0.1:0";
  auto d = NewServer(cfg);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->config().SessionRegistry, registry);
  EXPECT_EQ((*d)->config().Addr, "127.0.0.1:0");

  // Auth without a session identifier or LAN token never asks the control server.
  base::Error missing = (*d)->config().Auth(terminal::AuthRequest{"s", "", "", "", "a", "", "", ""});
  EXPECT_EQ(missing.Message(), "missing session auth");
}

TEST_F(BridgeTest, AdmitsOnlyWhatTheControlServerVerifies) {
  LogCapture logs;
  StartServer();
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);

  EXPECT_EQ(ws->Open("wrong-token", ConnectURL("not-the-token")), 401);
  EXPECT_EQ(ws->Open("wrong-app", ConnectURL(session_.LanToken, "app-2")), 401);  // token valid, not verified
  ASSERT_TRUE(dev_->Fail("verify", support::Fault::Envelope(5000, "verifier down", 500)));
  EXPECT_EQ(ws->Open("failing", ConnectURL(session_.LanToken)), 401);
  // Verified without a valid token is still refused.
  ASSERT_TRUE(dev_->Fail("verify", support::Fault::Envelope(0, "ok").WithData(
                                       {{"session_id", session_.SessionID}, {"verified", true}, {"lan_token_valid", false}})));
  EXPECT_EQ(ws->Open("half", ConnectURL(session_.LanToken)), 401);
  EXPECT_EQ(logs.Count("terminal bridge"), 0) << logs.Dump();  // a refused auth calls no hook

  ASSERT_EQ(ws->Open("ok", ConnectURL(session_.LanToken, "app-1", "&task_id=")), 0);
  EXPECT_TRUE(logs.WaitFor("terminal bridge started session_id=" + session_.SessionID + " task_id= app_device_id=app-1"));
  // Each attempt asked the control server with the session, token and app device of the request.
  auto verifies = dev_->Requests("verify");
  ASSERT_EQ(verifies.size(), 5u);
  auto body = verifies.back().BodyJSON();
  EXPECT_EQ(body.value("lan_token", ""), session_.LanToken);
  EXPECT_EQ(body.value("app_device_id", ""), "app-1");
  EXPECT_THAT(verifies.back().path, HasSubstr(session_.SessionID));
  // The LAN token never reaches the log.
  EXPECT_EQ(logs.Count(session_.LanToken), 0);

  ws->Input("ok", "echo bridged-$((6*7))\r");
  EXPECT_TRUE(ws->WaitOutput("ok", "bridged-42")) << ws->Output();
  EXPECT_TRUE(EventsOf("terminal_session_detached").empty());  // nothing recorded while it runs
}

TEST_F(BridgeTest, RecordsLifecycleEventsAsSessionOrTaskEvents) {
  LogCapture logs;
  StartServer();
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  const std::string sid = session_.SessionID;

  // Without a task: a session event.
  ASSERT_EQ(ws->Open("s", ConnectURL(session_.LanToken)), 0);
  ws->Close("s");
  ASSERT_TRUE(logs.WaitFor("terminal bridge detached session_id=" + sid + " task_id="));
  auto detached = WaitEvents("terminal_session_detached", 1);
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].kind, "session");
  EXPECT_EQ(detached[0].sessionID, sid);
  EXPECT_EQ(detached[0].actor, "agent");
  EXPECT_EQ(detached[0].message, "");

  // With a task: task events, an error with its text, and the close after terminate.
  ASSERT_EQ(ws->Open("t", ConnectURL(session_.LanToken, "app-1", "&task_id=task-9")), 0);
  ws->SendBinary("t", "\x01");
  ASSERT_TRUE(logs.WaitFor("terminal bridge error session_id=" + sid +
                           " task_id=task-9 err=unsupported websocket opcode 2"));
  ws->SendMessage("t", {{"type", "terminate"}});
  ASSERT_TRUE(logs.WaitFor("terminal bridge closed session_id=" + sid + " task_id=task-9"));
  auto errors = WaitEvents("terminal_session_error", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, "task");
  EXPECT_EQ(errors[0].taskID, "task-9");
  EXPECT_EQ(errors[0].message, "unsupported websocket opcode 2");
  EXPECT_TRUE(errors[0].hasMessage);
  auto closed = WaitEvents("terminal_session_closed", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].kind, "task");
  EXPECT_EQ(closed[0].taskID, "task-9");
  EXPECT_EQ(closed[0].message, "");
  EXPECT_EQ(EventsOf("terminal_session_detached").size(), 1u);  // terminate does not also detach
}

TEST_F(BridgeTest, FailedRecordingIsLoggedAndTheNextIsAttempted) {
  LogCapture logs;
  StartServer();
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  const std::string sid = session_.SessionID;
  ASSERT_TRUE(dev_->Fail("terminal_event", support::Fault::Envelope(5000, "store full", 500)));
  ASSERT_TRUE(dev_->Fail("task_event", support::Fault::Envelope(5000, "store full", 500)));

  ASSERT_EQ(ws->Open("a", ConnectURL(session_.LanToken)), 0);
  ws->Close("a");
  ASSERT_TRUE(logs.WaitFor("terminal bridge record event failed session_id=" + sid +
                           " event=terminal_session_detached err="));
  ASSERT_EQ(ws->Open("b", ConnectURL(session_.LanToken, "app-1", "&task_id=task-1")), 0);
  ws->Close("b");
  ASSERT_TRUE(logs.WaitFor("terminal bridge record task event failed task_id=task-1 event=terminal_session_detached err="));
  EXPECT_TRUE(EventsOf("terminal_session_detached").empty());

  // The faults are used up: the next connection's event is recorded.
  ASSERT_EQ(ws->Open("c", ConnectURL(session_.LanToken)), 0);
  ws->Close("c");
  ASSERT_TRUE(logs.WaitFor("terminal bridge detached session_id=" + sid));
  EXPECT_EQ(WaitEvents("terminal_session_detached", 1).size(), 1u);
  EXPECT_EQ(logs.Count("record event failed"), 1);
  EXPECT_EQ(logs.Count("record task event failed"), 1);
}

// What the control server answers when an open connection is checked again,
// and whether the connection survives it: only a refusal about the
// connection itself closes it; a control server that fails or cannot be
// reached leaves it open until it can answer.
TEST_F(BridgeTest, OpenConnectionIsClosedOnlyWhenTheControlServerRefusesIt) {
  struct Case {
    const char* name;
    std::optional<support::Fault> fault;  // none: the session is closed at the control server
    bool refused;
  };
  const Case cases[] = {
      {"connection reset", support::Fault::Reset().Times(8), false},
      {"server fault", support::Fault::Envelope(5000, "verifier down", 500), false},
      {"gateway page", support::Fault::Body(502, "<html>bad gateway</html>", "text/html"), false},
      {"session not found", support::Fault::Envelope(4004, "session not found", 404), true},
      {"session closed", std::nullopt, true},
  };
  LogCapture logs;
  StartServer();
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);
  const std::string sid = session_.SessionID;
  int kept = 0;
  int detached = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(ws->Open(tc.name, ConnectURL(session_.LanToken)), 0);
    ASSERT_TRUE(logs.WaitFor("terminal bridge started session_id=" + sid, detached + 1));
    if (tc.fault) {
      ASSERT_TRUE(dev_->Fail("verify", *tc.fault));
    } else {
      ASSERT_TRUE(client_->UpdateSessionStatus(token_, sid, "closed"));
    }
    server_->ReverifyNow();
    if (tc.refused) {
      auto closed = ws->Wait("closed", tc.name);
      ASSERT_TRUE(closed) << ws->Output();
      EXPECT_EQ((*closed)["code"], terminal::kCloseAccessRevoked);
      EXPECT_EQ((*closed)["reason"], "access revoked");
      EXPECT_TRUE(logs.WaitFor("terminal access revoked session_id=" + sid));
    } else {
      ASSERT_TRUE(logs.WaitFor("terminal access recheck failed, connection kept session_id=" + sid, ++kept))
          << logs.Dump();
      ws->Ping(tc.name, "still");
      EXPECT_TRUE(ws->Wait("pong", tc.name)) << ws->Output();
      ASSERT_TRUE(dev_->ClearFaults());
      ws->Close(tc.name);
    }
    ASSERT_TRUE(logs.WaitFor("terminal bridge detached session_id=" + sid, ++detached));
  }
  EXPECT_EQ(logs.Count("terminal access revoked"), 2) << logs.Dump();
  EXPECT_EQ(logs.Count(session_.LanToken), 0);
}

}  // namespace
}  // namespace terminalbridge
