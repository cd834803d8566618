// The server's threads do not follow its clients: connections, their output
// and their token checks are served by a fixed set, and a call that waits (a
// token check, an input write to a shell that does not read) holds none of
// the others up.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/threads.hpp"
#include "internal/base/channel_async.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminal/server.hpp"
#include "tests/support/deadline.hpp"
#include "tests/terminal/clients/ws_driver.hpp"

namespace terminal {
namespace {

using wstest::WSDriver;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kWait{20};
const std::string kKey = "threads-test-key_0123456789";

size_t threadsOfThisProcess() { return testsupport::ThreadsOfThisProcess(); }

// A gate the test opens; waiting on it stands for a call that blocks, or,
// from a coroutine, for one that waits without holding a thread.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [&] { return open_; });
  }
  asio::awaitable<void> AsyncWait() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
    }
    co_await base::AsyncWait(opened_, asio::use_awaitable);
  }
  bool WaitForWaiters(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
    opened_.Raise();
  }

 private:
  base::Signal opened_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A shell stand-in: output the test feeds; its input waits on `writeGate`
// when one is set (a shell that has stopped reading its input, its input
// queue full).
class FakeSession : public PTYSession {
 public:
  base::Error Close() override {
    out.Close();
    return base::Error();
  }
  OutputStream Output() override { return out; }
  base::Error Resize(int, int) override { return base::Error(); }
  base::Error Wait() override { return base::Error(); }
  base::Error Write(std::string_view) override {
    if (writeGate) writeGate->Wait();
    return base::Error();
  }
  asio::awaitable<base::Error> WriteInput(std::string_view, base::Signal) override {
    if (writeGate) co_await writeGate->AsyncWait();
    co_return base::Error();
  }

  OutputStream out{64};
  Gate* writeGate = nullptr;
};

struct Served {
  explicit Served(Config cfg) {
    cfg.Addr = "127.0.0.1:0";
    cfg.EnableLocalBrowser = true;
    cfg.LocalKey = kKey;
    server = NewServer(std::move(cfg));
    base::Error err = server->Listen();
    EXPECT_FALSE(err) << err.Message();
    addr = server->BoundAddr();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Served() {
    server->Shutdown();
    serving.join();
  }
  std::string Local(const std::string& slot) const {
    return "ws://" + addr + "/terminal/local/connect?key=" + kKey + "&slot=" + slot;
  }
  std::unique_ptr<Server> server;
  std::string addr;
  std::thread serving;
};

class Sessions {
 public:
  NewSessionFunc Factory(Gate* writeGateFor0 = nullptr) {
    return [this, writeGateFor0](const SessionInfo& info) -> base::Result<std::shared_ptr<PTYSession>> {
      auto s = std::make_shared<FakeSession>();
      if (info.RegistryKey == "slot:0") s->writeGate = writeGateFor0;
      std::lock_guard<std::mutex> lock(mu_);
      made_.push_back(s);
      return std::shared_ptr<PTYSession>(s);
    };
  }
  std::vector<std::shared_ptr<FakeSession>> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeSession>> made_;
};

bool pingPong(WSDriver& ws, const std::string& id, int stamp) {
  ws.SendMessage(id, {{"type", "ping"}, {"timestamp", stamp}});
  return ws.Wait("text", id, "\\\"timestamp\\\":" + std::to_string(stamp)).has_value();
}

TEST(ServerThreads, ConnectionsWithLiveOutputTakeNoThreadsOfTheirOwn) {
  Sessions sessions;
  Config cfg;
  cfg.NewSession = sessions.Factory();
  cfg.Auth = [](const AuthRequest&) { return base::NewError("no remote clients here"); };
  Served s(std::move(cfg));
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);

  // One connection first, so that what every server needs is running.
  ASSERT_EQ(ws->Open("c0", s.Local("0")), 0);
  ASSERT_TRUE(pingPong(*ws, "c0", 1));
  const size_t before = threadsOfThisProcess();

  // More connections than the server has threads, each answering, each with
  // output on its way.
  const int kConnections = 2 * static_cast<int>(kAuthCheckThreads + kSessionCallThreads);
  for (int i = 1; i <= kConnections; ++i) {
    const std::string id = "c" + std::to_string(i);
    ASSERT_EQ(ws->Open(id, s.Local(std::to_string(i))), 0) << id;
    ASSERT_TRUE(pingPong(*ws, id, i)) << id;
  }
  auto all = sessions.All();
  ASSERT_EQ(all.size(), static_cast<size_t>(kConnections + 1));
  for (auto& session : all) {
    ASSERT_EQ(session->out.TrySend(std::make_shared<const std::string>("out-mark")), base::SendStatus::kSent);
  }
  for (int i = 0; i <= kConnections; ++i) ASSERT_TRUE(ws->WaitOutput("c" + std::to_string(i), "out-mark")) << i;

  // The server's pools may have started more of their threads meanwhile, up
  // to their limits, which are together half the connections added.
  const size_t after = threadsOfThisProcess();
  EXPECT_LE(after, before + kAuthCheckThreads + kSessionCallThreads)
      << "threads before " << before << ", after " << after << " with " << kConnections << " more connections";
  EXPECT_EQ(s.server->OpenConnections(), static_cast<size_t>(kConnections + 1));
}

TEST(ServerThreads, WaitingTokenCheckAndInputWriteHoldNoOtherConnectionUp) {
  Gate authGate, writeGate;
  Sessions sessions;
  Config cfg;
  cfg.NewSession = sessions.Factory(&writeGate);
  cfg.Auth = [&](const AuthRequest&) {
    authGate.Wait();
    return base::Error();
  };
  Served s(std::move(cfg));
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);

  // A shell that does not read: its input write waits.
  ASSERT_EQ(ws->Open("stuck", s.Local("0")), 0);
  ws->Input("stuck", "typed into a shell that reads nothing");
  ASSERT_TRUE(writeGate.WaitForWaiters(1));
  // A remote client whose token check waits for the control server.
  // (A socket of the test's own: the driver opens one connection at a time.)
  asio::io_context ioc;
  tcp::socket remote(ioc);
  const auto colon = s.addr.rfind(':');
  remote.connect(tcp::endpoint(asio::ip::make_address(s.addr.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(s.addr.substr(colon + 1)))));
  asio::write(remote, asio::buffer(std::string(
                          "GET /terminal/connect?session_id=r&lan_token=t&app_device_id=a HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  ASSERT_TRUE(authGate.WaitForWaiters(1));

  // Meanwhile another connection opens, is answered and gets its output.
  ASSERT_EQ(ws->Open("free", s.Local("1")), 0);
  ASSERT_TRUE(pingPong(*ws, "free", 7));
  std::shared_ptr<FakeSession> freeSession;
  for (auto& session : sessions.All()) {
    if (!session->writeGate) freeSession = session;
  }
  ASSERT_TRUE(freeSession);
  ASSERT_EQ(freeSession->out.TrySend(std::make_shared<const std::string>("still-served")), base::SendStatus::kSent);
  EXPECT_TRUE(ws->WaitOutput("free", "still-served"));

  // Let go, both finish: the remote client is upgraded, the stuck one answers again.
  authGate.Open();
  writeGate.Open();
  asio::streambuf answer;
  asio::read_until(remote, answer, "\r\n\r\n");
  std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_TRUE(pingPong(*ws, "stuck", 8));
}

// Real shells that stop reading their input, more of them than the server has
// threads for calls that may block, each sent more input than its terminal
// and its input queue hold: each holds back only its own connection. New
// attachments are served meanwhile, and after those clients have gone.
TEST(ServerThreads, ShellsThatReadNoInputHoldNoAttachmentUp) {
  Config cfg;
  cfg.NewSession = [](const SessionInfo&) {
    pty::Config shell;
    shell.Shell = "/bin/sh";
    return StartPTYSession(shell);
  };
  cfg.Auth = [](const AuthRequest&) { return base::NewError("no remote clients here"); };
  Served s(std::move(cfg));
  auto ws = WSDriver::Start();
  ASSERT_TRUE(ws);

  const int stuck = static_cast<int>(kSessionCallThreads) + 2;
  const std::string paste(300 * 1024, 'p');
  for (int i = 0; i < stuck; ++i) {
    const std::string id = "stuck" + std::to_string(i);
    ASSERT_EQ(ws->Open(id, s.Local(id)), 0) << id;
    ws->Input(id, "stty -icanon -echo; echo SL''EEPING; sleep 600\r");
    ASSERT_TRUE(ws->WaitOutput(id, "SLEEPING")) << id;
    ws->Input(id, paste);
    ws->Input(id, paste);
  }

  ASSERT_EQ(ws->Open("fresh", s.Local("fresh")), 0);
  ws->Input("fresh", "echo f''ine\r");
  EXPECT_TRUE(ws->WaitOutput("fresh", "fine"));

  for (int i = 0; i < stuck; ++i) ws->Close("stuck" + std::to_string(i));
  ASSERT_EQ(ws->Open("after", s.Local("after")), 0);
  ws->Input("after", "echo a''fter\r");
  EXPECT_TRUE(ws->WaitOutput("after", "after"));
  // A slot whose shell reads nothing is still attached and closed as ever.
  ASSERT_EQ(ws->Open("again", s.Local("stuck0")), 0);
  ws->SendMessage("again", {{"type", "terminate"}});
  EXPECT_TRUE(ws->Wait("closed", "again"));
}

}  // namespace
}  // namespace terminal
