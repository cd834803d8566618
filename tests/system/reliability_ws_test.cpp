// The agent's local WebSocket terminal under hostile clients, as processes:
// nothing lost for readers that keep up (a digest of a known 5 MiB output),
// a reader resetting mid-output, a reader stalling while the shell floods,
// connect/disconnect cycles without leaks, and malformed HTTP requests.
// The clients are tests/system/clients/reliability_ws.py (python3-websockets).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/devserver.hpp"
#include "tests/support/agent_env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/system/local_agent_fixture.hpp"

#ifndef AGENT_BINARY
#error "AGENT_BINARY must name the agent executable"
#endif
#ifndef RELIABILITY_CLIENT
#error "RELIABILITY_CLIENT must name reliability_ws.py"
#endif

namespace {

using namespace std::chrono_literals;
using support::DevServer;
using support::Process;
using support::ProcessOptions;
using support::Stream;

using support::kAgentVariables;

using support::FreePort;

// What /proc says about the agent: resident memory, open fds and threads.
// The terminal server's pool threads (token checks, shell calls) are counted
// apart: they start as connections need them, up to a fixed number, so a run
// of connections may start one more of them without anything leaking.
struct Usage {
  long rssKiB = 0;
  long fds = 0;
  long threads = 0;      // beside the pools
  long poolThreads = 0;
};

// The terminal server's pool threads, by name, and how many there may be.
constexpr const char* kPoolThreadNames[] = {"term-call", "term-auth"};
constexpr long kPoolThreadsAtMost = 4 + 16;

long CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

Usage Sample(int pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
  }
  u.fds = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(tasks + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      bool pool = false;
      for (const char* p : kPoolThreadNames) pool = pool || name == p;
      (pool ? u.poolThreads : u.threads)++;
    }
    ::closedir(d);
  }
  return u;
}

std::string Text(const Usage& u) {
  std::ostringstream o;
  o << "rss=" << u.rssKiB << "KiB fds=" << u.fds << " threads=" << u.threads << "+" << u.poolThreads;
  return o.str();
}

class ReliabilityWSTest : public systemtest::LocalAgentTest {
 protected:
  nlohmann::json RunClient(const std::vector<std::string>& args, std::chrono::seconds within,
                           const std::function<void()>& whileRunning = {}) {
    return LocalAgentTest::RunClient(RELIABILITY_CLIENT, args, within, whileRunning);
  }

  // A 5 MiB file of numbered text lines.
  std::string Pattern() { return LocalAgentTest::Pattern("pattern.txt", 5u << 20, 7); }
};

void ExpectEverythingArrived(const nlohmann::json& r) {
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r.contains("error")) << r.dump();
  for (const char* reader : {"a", "b"}) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(r[reader]["blocks"], r["blocks"]) << r.dump();
    EXPECT_EQ(r[reader]["bytes"], r["want"]["bytes"]);
    EXPECT_EQ(r[reader]["sha256"], r["want"]["sha256"]);
  }
}

// Two readers keep up and a third resets its connection (RST) after 64 KiB:
// both readers get every byte, in order, across the 2,048-byte messages.
TEST_F(ReliabilityWSTest, NothingLostWhileAnotherReaderResets) {
  auto r = RunClient({"digest", URL(1), Pattern(), "--victim", "rst", "--seconds", "150"}, 180s);
  ExpectEverythingArrived(r);
  EXPECT_GE(r["victim"]["bytes_before_reset"].get<int64_t>(), 64 * 1024);
  std::cout << "[ figures ] digest with reset victim: " << r.dump() << "\n";
}

// A third reader stops reading for 10 s (or RELIABILITY_STALL_SECONDS) while
// the shell prints 5 MiB: the readers that keep up still get everything, and
// the agent's memory stays within its queues' bounds instead of holding the
// whole output.
TEST_F(ReliabilityWSTest, StalledReaderHoldsNobodyBackAndMemoryStaysBounded) {
  const Usage before = Sample(agent_->Pid());
  std::atomic<bool> done{false};
  std::atomic<long> peakRSS{before.rssKiB};
  std::thread sampler([&] {
    while (!done) {
      long rss = Sample(agent_->Pid()).rssKiB;
      if (rss > peakRSS) peakRSS = rss;
      std::this_thread::sleep_for(100ms);
    }
  });
  // RELIABILITY_STALL_SECONDS lengthens the stall for a soak run by hand.
  const char* stall = std::getenv("RELIABILITY_STALL_SECONDS");
  const int stallSeconds = stall != nullptr && std::atoi(stall) > 0 ? std::atoi(stall) : 10;
  auto r = RunClient({"digest", URL(2), Pattern(), "--victim", "stall", "--stall-seconds",
                      std::to_string(stallSeconds), "--seconds", std::to_string(150 + stallSeconds)},
                     std::chrono::seconds(180 + stallSeconds));
  done = true;
  sampler.join();
  ExpectEverythingArrived(r);
  // The stalled reader either resumes (and sees the output go on to its end)
  // or is cut off; it is never left attached and starved.
  EXPECT_TRUE(r["victim"]["end_markers_after_resume"].get<int>() > 0 || r["victim"]["cut_off"].get<bool>())
      << r["victim"].dump();
  // The shell's replay (2,000 chunks) and each stream's two 256-chunk queues
  // of up to 4 KiB bound what the agent may hold; 48 MiB leaves room for the
  // allocator and the shell's own pages.
  EXPECT_LT(peakRSS - before.rssKiB, 48 * 1024 * support::kResidentMemoryScale) << "before " << Text(before) << " peak rss " << peakRSS;
  std::cout << "[ figures ] stall: before " << Text(before) << " peak_rss=" << peakRSS
            << "KiB victim=" << r["victim"].dump() << "\n";
}

// N connect/disconnect cycles: fds, threads and memory come back to where
// they were after a warm-up.
TEST_F(ReliabilityWSTest, ConnectDisconnectCyclesLeakNothing) {
  auto warm = RunClient({"cycles", URL(3), "20"}, 120s);
  ASSERT_TRUE(warm.is_object());
  ASSERT_TRUE(warm["ok"].get<bool>()) << warm.dump();
  const auto settle = [&](const Usage& base) {
    Usage now = Sample(agent_->Pid());
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      now = Sample(agent_->Pid());
      if (now.fds <= base.fds && now.threads <= base.threads) break;
      std::this_thread::sleep_for(100ms);
    }
    return now;
  };
  const Usage before = settle(Sample(agent_->Pid()));
  const int cycles = 1000;
  auto r = RunClient({"cycles", URL(3), std::to_string(cycles)}, 600s);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["failures"], 0) << r.dump();
  const Usage after = settle(before);
  EXPECT_LE(after.fds, before.fds) << Text(before) << " -> " << Text(after);
  EXPECT_LE(after.threads, before.threads) << Text(before) << " -> " << Text(after);
  EXPECT_LE(after.poolThreads, kPoolThreadsAtMost) << Text(before) << " -> " << Text(after);
  EXPECT_LT(after.rssKiB - before.rssKiB, 4 * 1024 * support::kResidentMemoryScale) << Text(before) << " -> " << Text(after);
  std::cout << "[ figures ] " << cycles << " cycles in " << r["seconds"] << " s: " << Text(before) << " -> "
            << Text(after) << "\n";
}

// Hostile HTTP heads are answered or cut off, none hangs the connection past
// the head time-out, and the agent serves a normal client afterwards.
TEST_F(ReliabilityWSTest, MalformedRequestsAreAnsweredOrCutOff) {
  const Usage before = Sample(agent_->Pid());
  auto r = RunClient({"malformed", "127.0.0.1", std::to_string(port_),
                      std::string("/terminal/local/connect?key=") + support::kTestLocalKey + "&slot=1"},
                     600s);
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["hung"].empty()) << r.dump();
  const auto& cases = r["cases"];
  // Requests that the server can tell apart get an HTTP answer, not a silent close.
  for (const char* name : {"bad_method", "post", "bad_path", "no_key", "bad_version"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cases[name]["outcome"], "answered") << cases[name].dump();
    EXPECT_GE(cases[name]["status"].get<int>(), 400);
  }
  auto after = RunClient({"cycles", URL(4), "5"}, 120s);
  ASSERT_TRUE(after.is_object());
  EXPECT_TRUE(after["ok"].get<bool>()) << after.dump();
  std::cout << "[ figures ] malformed: " << r.dump() << " " << Text(before) << " -> "
            << Text(Sample(agent_->Pid())) << "\n";
}

// A TCP connection to the agent from `from` (a loopback address); -1 on failure.
int Dial(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};  // no read waits forever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Waits until the agent accepts connections (it logs its address just before
// it listens).
bool WaitListening(int port) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    int fd = Dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Sends `request` (when not empty) and reads until the agent closes, the
// reading times out or `until` shows up.
std::string Exchange(int fd, const std::string& request, const std::string& until = "") {
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string got;
  char buf[4096];
  while (until.empty() || got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Connections that never finish their request head from one address take at
// most their prefix's share and lock nobody out: a real request from that
// address takes the oldest idle one's place (which is closed without an
// answer), another prefix is served at once, and upgraded terminals are not
// counted and keep working.
TEST_F(ReliabilityWSTest, IdleHeadsFromOneAddressGiveWayNotTheTerminals) {
  ASSERT_TRUE(WaitListening(port_));
  const std::string upgrade = std::string("GET /terminal/local/connect?key=") + support::kTestLocalKey +
                              "&slot=9 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<int> terminals;
  for (int i = 0; i < 3; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    terminals.push_back(fd);
    ASSERT_EQ(Exchange(fd, upgrade, "\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  }
  // Far more than a prefix's share of the head budget.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  int fresh = Dial(port_);
  ASSERT_GE(fresh, 0);
  const std::string answer = Exchange(fresh, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fresh);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
  EXPECT_EQ(Exchange(idle.front(), ""), "");  // the oldest idle one: closed, no answer
  // Another prefix is served.
  int other = Dial(port_, "127.0.1.2");
  ASSERT_GE(other, 0);
  EXPECT_EQ(Exchange(other, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  ::close(other);
  // The terminals still answer a ping (masked, payload "hi").
  const std::string ping("\x89\x82\x01\x02\x03\x04" "\x69\x6b", 8);
  for (int fd : terminals) {
    EXPECT_NE(Exchange(fd, ping, "hi").find("\x8a\x02hi"), std::string::npos);
  }
  for (int fd : idle) ::close(fd);
  for (int fd : terminals) ::close(fd);
  std::cout << "[ figures ] idle heads: with 64 idle from 127.0.0.1 and 3 terminals held, a request from it was "
            << "answered " << answer.substr(0, answer.find("\r\n")) << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
}

// Wrong LAN tokens from one address: each is checked with the control server
// until the limit, then the agent answers 429 without asking it.
TEST_F(ReliabilityWSTest, TokenGuessingIsCutOffBeforeTheControlServer) {
  ASSERT_TRUE(WaitListening(port_));
  ASSERT_TRUE(server_->ClearRequests());
  auto guess = [&](int i) {
    int fd = Dial(port_);
    if (fd < 0) return std::string();
    std::string a = Exchange(fd, "GET /terminal/connect?session_id=s-guess&app_device_id=app&lan_token=guess-" +
                                     std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ::close(fd);
    return a.substr(0, a.find("\r\n"));
  };
  int unauthorized = 0;
  int limited = 0;
  for (int i = 0; i < 40; ++i) {
    std::string status = guess(i);
    if (status.rfind("HTTP/1.1 401 ", 0) == 0) {
      EXPECT_EQ(limited, 0) << "a 401 after a 429";
      ++unauthorized;
    } else if (status.rfind("HTTP/1.1 429 ", 0) == 0) {
      ++limited;
    } else {
      ADD_FAILURE() << i << ": " << status;
    }
  }
  EXPECT_GT(unauthorized, 0);
  EXPECT_GT(limited, 0);
  // The control server saw exactly the checks that were answered 401.
  EXPECT_EQ(server_->Requests("verify").size(), static_cast<size_t>(unauthorized));
  // Failures count per /24: a neighbour in the same one is cut off too, a
  // guess from another still reaches the control server.
  auto from = [&](const char* addr) {
    int fd = Dial(port_, addr);
    if (fd < 0) return std::string("dial failed");
    std::string answer = Exchange(fd, "GET /terminal/connect?session_id=s-guess&app_device_id=app&lan_token=x "
                                      "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ::close(fd);
    return answer;
  };
  std::string neighbour = from("127.0.0.2");
  EXPECT_EQ(neighbour.rfind("HTTP/1.1 429 ", 0), 0u) << neighbour;
  std::string other = from("127.0.1.2");
  EXPECT_EQ(other.rfind("HTTP/1.1 401 ", 0), 0u) << other;
  EXPECT_EQ(server_->Requests("verify").size(), static_cast<size_t>(unauthorized) + 1);
  std::cout << "[ figures ] token guessing: 40 wrong tokens from 127.0.0.1: " << unauthorized << " x 401 (each a verify "
            << "call), then " << limited << " x 429 with no verify call; the same /24 cut off, another /24 checked\n";
}

// Values a client chooses (task, registry key, session id) are written to the
// agent's log with their control characters escaped: a line feed cannot start
// a forged line and an escape sequence cannot reach the reader's terminal.
TEST_F(ReliabilityWSTest, ClientValuesCannotForgeLogLines) {
  ASSERT_TRUE(WaitListening(port_));
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  const std::string forged = "2026/01/01 00:00:00 agent shutdown signal=SIGTERM";
  const std::string request =
      std::string("GET /terminal/local/connect?key=") + support::kTestLocalKey +
      "&registry_key=k%0D%1B%5B2J&task_id=t%0A2026/01/01%2000:00:00%20agent%20shutdown%20signal=SIGTERM"
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(Exchange(fd, request, "\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(agent_->WaitForLine("terminal bridge started", 20s, Stream::Stderr)) << agent_->Output();
  ::close(fd);
  ASSERT_TRUE(agent_->WaitForLine("terminal bridge detached", 20s, Stream::Stderr)) << agent_->Output();
  const std::string out = agent_->Output();
  EXPECT_NE(out.find("session_id=local-k\\r\\x1b[2J task_id=t\\n" + forged + " "), std::string::npos) << out;
  for (const std::string& line : agent_->Lines(Stream::Stderr)) {
    EXPECT_NE(line.find(' '), 0u);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
  }
}

}  // namespace
