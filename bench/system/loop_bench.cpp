// The running agent beside the physical limit, measured in one run on the
// same machine, printed as a table of ratios:
//   - output throughput of a shell printing 20 MiB as 100-column lines and as
//     one unbroken block: a program reading the pseudo-terminal master with
//     4 KiB reads against the agent's local WebSocket route with one viewer
//     and with five viewers of the same shell (each viewer's bytes counted);
//   - keystroke echo: a byte written to a pty master until it is read back,
//     against an "input" message until its echo arrives in an "output" one;
//   - the agent's threads with 1, 20 and 200 connections open on 20 slots;
//   - the agent with no client for a while: its wake-ups, its RSS and the
//     requests it makes of the control server (alone with --idle-only);
//   - beside the table, the agent's CPU per print by thread name, which shows
//     where a chunk's hand-offs on its way to the socket cost.
// The agent and the development control server are started by loop_bench.sh,
// which passes their addresses here, and the development server's secret in
// DEVSERVER_SECRET. Loopback only; every wait has a deadline.
//
//   system_loop_bench --port P --key K --pid PID --devserver URL
//                     [--mib 20] [--rounds 5] [--echoes 2000] [--idle-seconds 10]
//                     [--label TEXT] [--idle-only]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kRawReadBytes = 4096;  // the raw reader's read size
constexpr size_t kSocketReadBytes = 256 << 10;
constexpr auto kConnectDeadline = 30s;
constexpr auto kWriteDeadline = 30s;  // for the peer to take what we write
constexpr auto kPromptDeadline = 30s;
constexpr auto kFloodDeadline = 300s;  // one 20 MiB print, even on a loaded machine
constexpr auto kEchoDeadline = 10s;    // one keystroke
constexpr auto kSettleDeadline = 15s;  // threads to settle after connections change
constexpr int kSlots = 20;
constexpr int kKillLineEvery = 400;  // well under a canonical line's 4,095 bytes
// Printed by the shell once the flood is over; the command line holds only
// the arithmetic, so its echo never matches.
constexpr std::string_view kMarker = "DONE42";
constexpr const char* kMarkerCommand = "echo DONE$((6*7))";
constexpr std::string_view kMarkerCommandEnd = "*7))";  // the end of the command line's echo
// A picture of the screen, sent to a viewer who fell behind, starts by
// resetting the terminal.
constexpr std::string_view kPictureStart =
    "\x1b"
    "c";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "loop_bench: %s\n", what.c_str());
  std::exit(1);
}

int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool writeAll(int fd, const char* p, size_t n) {
  auto until = Clock::now() + kWriteDeadline;
  while (n > 0) {
    if (Clock::now() >= until) return false;
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// --- what a shell printed ----------------------------------------------------

// Finds a text in a stream fed one character at a time. Its first character
// must not occur again in it.
class Matcher {
 public:
  explicit Matcher(std::string_view text) : text_(text) {}
  bool Feed(char c) {
    if (c == text_[at_]) {
      if (++at_ < text_.size()) return false;
      at_ = 0;
      return true;
    }
    at_ = c == text_[0] ? 1 : 0;
    return false;
  }
  bool Idle() const { return at_ == 0; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Follows one flood command's output: the echo of the command line up to the
// newline after its last words, then the printed letters, then the end marker.
// Output from before the command (a prompt, the end of an earlier answer) is
// passed over with the echo.
class FloodCounter {
 public:
  explicit FloodCounter(char letter) : letter_(letter) {}
  void Feed(std::string_view s) {
    // The bulk of a flood: letters and line ends, nothing that could start
    // the marker or a picture (two memchr calls beat a search for either).
    if (state_ == State::kCounting && marker_.Idle() && picture_.Idle() && s.find(kMarker[0]) == s.npos &&
        s.find(kPictureStart[0]) == s.npos) {
      letters_ += static_cast<size_t>(std::count(s.begin(), s.end(), letter_));
      return;
    }
    for (char c : s) {
      switch (state_) {
        case State::kEcho:
          if (echoEnd_.Feed(c)) state_ = State::kEchoLine;
          break;
        case State::kEchoLine:
          if (c == '\n') state_ = State::kCounting;
          break;
        case State::kCounting:
          if (c == letter_) ++letters_;
          if (picture_.Feed(c)) ++pictures_;
          if (marker_.Feed(c)) {
            state_ = State::kDone;
            done_ = Clock::now();
          }
          break;
        case State::kDone:
          return;
      }
    }
  }
  bool Done() const { return state_ == State::kDone; }
  size_t Letters() const { return letters_; }
  size_t Pictures() const { return pictures_; }
  Clock::time_point DoneAt() const { return done_; }

 private:
  enum class State { kEcho, kEchoLine, kCounting, kDone };
  char letter_;
  State state_ = State::kEcho;
  Matcher echoEnd_{kMarkerCommandEnd}, marker_{kMarker}, picture_{kPictureStart};
  size_t letters_ = 0, pictures_ = 0;
  Clock::time_point done_{};
};

// --- the pseudo-terminal read directly ---------------------------------------

bool isPrompt(std::string_view s) {
  return s.find("$ ") != std::string::npos || s.find("# ") != std::string::npos;
}

class RawShell {
 public:
  static std::unique_ptr<RawShell> Start() {
    auto s = std::unique_ptr<RawShell>(new RawShell);
    s->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s->master_ < 0 || ::grantpt(s->master_) != 0 || ::unlockpt(s->master_) != 0) fail("no pty");
    int slave = ::open(::ptsname(s->master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("no pty slave");
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    ::ioctl(s->master_, TIOCSWINSZ, &ws);
    s->pid_ = ::fork();
    if (s->pid_ < 0) fail("fork");
    if (s->pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    return s;
  }
  ~RawShell() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::close(master_);
    ::waitpid(pid_, nullptr, 0);
  }
  void Write(std::string_view s) {
    if (!writeAll(master_, s.data(), s.size())) fail("pty write");
  }
  // One read of at most 4 KiB; empty when nothing came before `until`.
  std::string_view Read(Clock::time_point until) {
    for (;;) {
      pollfd pfd{master_, POLLIN, 0};
      int r = ::poll(&pfd, 1, msLeft(until));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (Clock::now() >= until) return {};
        continue;
      }
      ssize_t n = ::read(master_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      return std::string_view(buf_, static_cast<size_t>(n));
    }
  }
  bool WaitForPrompt(Clock::time_point until) {
    std::string seen;
    while (!isPrompt(seen)) {
      auto got = Read(until);
      if (got.empty()) return false;
      seen.append(got);
    }
    return true;
  }

 private:
  RawShell() = default;
  int master_ = -1;
  pid_t pid_ = -1;
  char buf_[kRawReadBytes];
};

// --- the agent's WebSocket route ---------------------------------------------

// The "text" of an "output" message, decoded; nullopt for any other message.
// The agent writes flat objects of texts, numbers and booleans.
std::optional<std::string_view> outputText(std::string_view m, std::string& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < m.size() && (m[i] == ' ' || m[i] == '\n' || m[i] == '\r' || m[i] == '\t')) ++i;
  };
  auto str = [&](std::string_view& raw) {  // at the opening quote
    size_t start = ++i;
    for (;;) {
      // A quote ends the text unless an odd run of backslashes escapes it.
      auto q = static_cast<const char*>(std::memchr(m.data() + i, '"', m.size() - i));
      if (!q) return false;
      i = static_cast<size_t>(q - m.data());
      size_t slashes = 0;
      while (i - slashes > start && m[i - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++i;
    }
    raw = m.substr(start, i - start);
    ++i;
    return true;
  };
  ws();
  if (i >= m.size() || m[i] != '{') return std::nullopt;
  ++i;
  bool isOutput = false;
  std::optional<std::string_view> text;
  for (;;) {
    ws();
    if (i >= m.size()) return std::nullopt;
    if (m[i] == '}') break;
    std::string_view key, value;
    if (m[i] != '"' || !str(key)) return std::nullopt;
    ws();
    if (i >= m.size() || m[i] != ':') return std::nullopt;
    ++i;
    ws();
    if (i < m.size() && m[i] == '"') {
      if (!str(value)) return std::nullopt;
      if (key == "type") isOutput = value == "output";
      if (key == "text") text = value;
    } else {
      while (i < m.size() && m[i] != ',' && m[i] != '}') ++i;
    }
    ws();
    if (i < m.size() && m[i] == ',') ++i;
  }
  if (!isOutput || !text) return std::nullopt;
  out.clear();
  std::string_view t = *text;
  for (size_t k = 0; k < t.size(); ++k) {
    auto slash = static_cast<const char*>(std::memchr(t.data() + k, '\\', t.size() - k));
    size_t run = slash ? static_cast<size_t>(slash - t.data()) - k : t.size() - k;
    out.append(t.data() + k, run);
    k += run;
    if (++k >= t.size()) break;
    switch (t[k]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // Control characters only matter here as "not a letter".
        unsigned v =
            static_cast<unsigned>(std::strtoul(std::string(t.substr(k + 1, 4)).c_str(), nullptr, 16));
        out.push_back(v < 0x80 ? static_cast<char>(v) : '?');
        k += 4;
        break;
      }
      default:
        out.push_back(t[k]);
    }
  }
  return std::string_view(out);
}

class WsClient {
 public:
  static std::unique_ptr<WsClient> Connect(int port, const std::string& target) {
    auto c = std::unique_ptr<WsClient>(new WsClient);
    c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) fail("socket");
    int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail("connect: " + std::string(strerror(errno)));
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // Non-blocking from here on, so that no read outlasts its deadline.
    ::fcntl(c->fd_, F_SETFL, ::fcntl(c->fd_, F_GETFL) | O_NONBLOCK);
    if (!writeAll(c->fd_, req.data(), req.size())) fail("upgrade request");
    auto until = Clock::now() + kConnectDeadline;
    size_t end;
    while ((end = c->in_.find("\r\n\r\n")) == std::string::npos) {
      if (!c->Fill(until)) fail("no upgrade answer");
    }
    if (c->in_.rfind("HTTP/1.1 101", 0) != 0)
      fail("upgrade refused: " + c->in_.substr(0, c->in_.find("\r\n")));
    c->pos_ = end + 4;
    return c;
  }
  ~WsClient() { ::close(fd_); }

  int Fd() const { return fd_; }
  bool Ended() const { return ended_; }

  void SendText(std::string_view payload) { SendFrame(0x1, payload); }
  void Close() {
    SendFrame(0x8, std::string_view("\x03\xe8", 2));
    ::shutdown(fd_, SHUT_WR);
  }

  // The next complete text message already read, if any.
  std::optional<std::string_view> Next() {
    for (;;) {
      size_t avail = in_.size() - pos_;
      if (avail < 2) return std::nullopt;
      auto b = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
      uint64_t len = b[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        head = 4;
        if (avail < head) return std::nullopt;
        len = (uint64_t(b[2]) << 8) | b[3];
      } else if (len == 127) {
        head = 10;
        if (avail < head) return std::nullopt;
        len = 0;
        for (int k = 2; k < 10; ++k) len = (len << 8) | b[k];
      }
      if (avail < head + len) return std::nullopt;
      int opcode = b[0] & 0x0f;
      bool fin = (b[0] & 0x80) != 0;
      std::string_view payload(in_.data() + pos_ + head, len);
      pos_ += head + len;
      if (opcode == 0x1 || opcode == 0x0) {
        if (fin && message_.empty()) return payload;
        message_.append(payload);
        if (fin) {
          whole_.swap(message_);
          message_.clear();
          return std::string_view(whole_);
        }
      }
    }
  }

  // One read from the socket into the buffer; false at its end or when
  // nothing came before `until`.
  bool Fill(Clock::time_point until) {
    if (pos_ > 0 && pos_ * 2 >= in_.size()) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        in_.append(buf_.data(), static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) {
        ended_ = true;
        return false;
      }
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, msLeft(until));
      if (r == 0 && Clock::now() >= until) return false;
    }
  }

  // Reads until a message passes `want`; false at the deadline.
  template <typename F>
  bool WaitFor(F want, Clock::time_point until) {
    for (;;) {
      while (auto m = Next())
        if (want(*m)) return true;
      if (!Fill(until)) return false;
    }
  }

  // Takes whatever arrived, without waiting.
  void Drain() {
    while (Fill(Clock::now())) {
      while (Next()) {
      }
    }
    while (Next()) {
    }
  }

 private:
  WsClient() = default;
  void SendFrame(int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    }
    const char mask[4] = {0x5a, 0x21, 0x7e, 0x03};
    f.append(mask, 4);
    for (size_t k = 0; k < n; ++k) f.push_back(static_cast<char>(payload[k] ^ mask[k % 4]));
    (void)writeAll(fd_, f.data(), f.size());
  }

  int fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(kSocketReadBytes);
  std::string in_;
  size_t pos_ = 0;
  bool ended_ = false;
  std::string message_, whole_;
};

std::string inputMessage(std::string_view text) {
  std::string j = R"({"type":"input","text":")";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      j.push_back('\\');
      j.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      j += esc;
    } else {
      j.push_back(c);
    }
  }
  return j + "\"}";
}

// Runs a command and waits for what it prints. The prompt alone is no sign:
// a viewer who comes after it gets a picture of the screen, whose blanks
// need not survive.
bool shellAnswers(WsClient& ws, Clock::time_point until) {
  ws.SendText(inputMessage(std::string("echo READY$((3*4))\n")));
  std::string text, seen;
  return ws.WaitFor(
      [&](std::string_view m) {
        if (auto t = outputText(m, text)) seen += *t;
        return seen.find("READY12") != std::string::npos;
      },
      until);
}

// --- the agent process ----------------------------------------------------------

struct Options {
  int port = 0;
  std::string key;
  pid_t pid = 0;
  std::string devserver;
  size_t mib = 20;
  int rounds = 5;
  int echoes = 2000;
  int idleSeconds = 10;
  bool idleOnly = false;  // measure the idle agent and print its table row only
  std::string label;      // what sets this agent apart, in the idle row
};

long statusField(pid_t pid, const std::string& name, const std::string& task = "") {
  std::ifstream f(task.empty() ? "/proc/" + std::to_string(pid) + "/status"
                               : "/proc/" + std::to_string(pid) + "/task/" + task + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

long threads(pid_t pid) { return statusField(pid, "Threads"); }
long rssKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

// Seconds of CPU the process has used (user and system).
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int k = 3; rest >> field; ++k) {
    if (k == 14) utime = std::stol(field);
    if (k == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of each live thread of the process by thread id, with its name,
// from the scheduler's nanosecond count rather than clock ticks.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<long, ThreadCpu> threadCpu(pid_t pid) {
  std::map<long, ThreadCpu> out;
  std::string process;  // a thread never named carries the process's name
  std::ifstream(("/proc/" + std::to_string(pid) + "/comm").c_str()) >> process;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    if (t.name == process && std::to_string(pid) != e->d_name) t.name = "(unnamed)";
    if (std::to_string(pid) == e->d_name) t.name = "(main)";
    std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (!(sched >> ns)) continue;
    t.seconds = static_cast<double>(ns) / 1e9;
    out[std::atol(e->d_name)] = t;
  }
  ::closedir(d);
  return out;
}

// What each thread name used between two samples; a thread that ended in
// between is not counted.
void addCpuByName(std::map<std::string, double>& into, const std::map<long, ThreadCpu>& before,
                  const std::map<long, ThreadCpu>& after) {
  for (const auto& [tid, t] : after) {
    auto was = before.find(tid);
    into[t.name] += t.seconds - (was != before.end() ? was->second.seconds : 0);
  }
}

std::string cpuByNameText(const std::map<std::string, double>& byName, int rounds) {
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [name, sec] : byName)
    if (sec / rounds >= 0.005) v.emplace_back(sec / rounds, name);
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (const auto& [sec, name] : v) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f s", out.empty() ? "" : ", ", name.c_str(), sec);
    out += part;
  }
  return out.empty() ? "none" : out;
}

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Wakeups {
  long voluntary = 0, involuntary = 0, slices = 0;
};

// Summed over the process's threads: context switches from its status files
// and the number of times each was put on a CPU from its scheduler
// statistics. A thread that ends in between takes its counts with it.
Wakeups wakeups(pid_t pid) {
  Wakeups w;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return w;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    w.voluntary += std::max(0L, statusField(pid, "voluntary_ctxt_switches", e->d_name));
    w.involuntary += std::max(0L, statusField(pid, "nonvoluntary_ctxt_switches", e->d_name));
    std::ifstream s(dir + "/" + e->d_name + "/schedstat");
    long long run = 0, wait = 0, slices = 0;
    if (s >> run >> wait >> slices) w.slices += static_cast<long>(slices);
  }
  ::closedir(d);
  return w;
}

// Requests the development control server has recorded so far.
long devserverRequests(const std::string& url) {
  const char* secret = std::getenv("DEVSERVER_SECRET");
  auto hostStart = url.find("://");
  std::string hostPort = url.substr(hostStart == std::string::npos ? 0 : hostStart + 3);
  hostPort = hostPort.substr(0, hostPort.find('/'));
  int port = std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /_dev/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Dev-Secret: " +
                    std::string(secret != nullptr ? secret : "") + "\r\n\r\n";
  writeAll(fd, req.data(), req.size());
  std::string body;
  char buf[65536];
  auto until = Clock::now() + 10s;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, msLeft(until)) <= 0) {
      if (Clock::now() >= until) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  long count = 0;
  for (size_t at = body.find("\"seq\""); at != std::string::npos; at = body.find("\"seq\"", at + 1)) ++count;
  return count;
}

// --- the measurements -----------------------------------------------------------

std::string floodCommand(size_t mib, bool lines) {
  return "head -c " + std::to_string(mib) + "M /dev/zero | tr '\\0' a | " + (lines ? "fold -w 100" : "cat") +
         "; " + kMarkerCommand + "\n";
}

struct FloodRun {
  double seconds = 0;
  std::vector<size_t> letters;   // per viewer
  std::vector<size_t> pictures;  // per viewer: times it was brought back with a picture
  double agentCpu = 0;
  double ownCpu = 0;  // this program's, reading the viewers
  std::map<std::string, double> agentCpuByThread;
  bool complete = false;  // every viewer saw the end marker
};

FloodRun rawFlood(size_t mib, bool lines) {
  auto sh = RawShell::Start();
  if (!sh->WaitForPrompt(Clock::now() + kPromptDeadline)) fail("no prompt from the raw shell");
  FloodRun r;
  FloodCounter counter('a');
  auto start = Clock::now();
  auto until = start + kFloodDeadline;
  sh->Write(floodCommand(mib, lines));
  while (!counter.Done()) {
    auto got = sh->Read(until);
    if (got.empty()) break;
    counter.Feed(got);
  }
  r.complete = counter.Done();
  r.seconds = seconds((r.complete ? counter.DoneAt() : Clock::now()) - start);
  r.letters.push_back(counter.Letters());
  return r;
}

FloodRun wsFlood(const Options& o, const std::string& slot, int viewers, size_t mib, bool lines) {
  std::string target = "/terminal/local/connect?key=" + o.key + "&slot=" + slot;
  std::vector<std::unique_ptr<WsClient>> ws;
  std::string text;
  auto promptUntil = Clock::now() + kPromptDeadline;
  ws.push_back(WsClient::Connect(o.port, target));
  if (!shellAnswers(*ws[0], promptUntil)) fail("no answer from the shell on slot " + slot);
  for (int v = 1; v < viewers; ++v) {
    ws.push_back(WsClient::Connect(o.port, target));
    // A newcomer's first message is the screen so far.
    if (!ws.back()->WaitFor([&](std::string_view m) { return outputText(m, text).has_value(); }, promptUntil))
      fail("no first message for viewer " + std::to_string(v + 1));
  }
  std::vector<FloodCounter> counters(static_cast<size_t>(viewers), FloodCounter('a'));
  FloodRun r;
  double cpu0 = cpuSeconds(o.pid), own0 = ownCpuSeconds();
  auto threads0 = threadCpu(o.pid);
  auto start = Clock::now();
  auto until = start + kFloodDeadline;
  ws[0]->SendText(inputMessage(floodCommand(mib, lines)));
  std::vector<pollfd> fds(ws.size());
  std::vector<bool> ended(ws.size(), false);  // the agent closed the connection
  for (;;) {
    size_t open = 0;
    for (size_t v = 0; v < ws.size(); ++v) {
      bool waiting = !counters[v].Done() && !ended[v];
      fds[v] = {waiting ? ws[v]->Fd() : -1, POLLIN, 0};
      open += waiting;
    }
    if (open == 0 || Clock::now() >= until) break;
    if (::poll(fds.data(), fds.size(), msLeft(until)) <= 0) continue;
    for (size_t v = 0; v < ws.size(); ++v) {
      if (fds[v].fd < 0 || !(fds[v].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!ws[v]->Fill(Clock::now())) {
        ended[v] = ws[v]->Ended();
        continue;
      }
      while (auto m = ws[v]->Next())
        if (auto t = outputText(*m, text)) counters[v].Feed(*t);
    }
  }
  auto last = start;
  r.complete = true;
  for (auto& c : counters) {
    r.letters.push_back(c.Letters());
    r.pictures.push_back(c.Pictures());
    r.complete = r.complete && c.Done();
    last = std::max(last, c.Done() ? c.DoneAt() : Clock::now());
  }
  r.seconds = seconds(last - start);
  r.agentCpu = cpuSeconds(o.pid) - cpu0;
  addCpuByName(r.agentCpuByThread, threads0, threadCpu(o.pid));
  r.ownCpu = ownCpuSeconds() - own0;
  ws[0]->SendText(R"({"type":"terminate"})");
  for (auto& w : ws) w->Close();
  return r;
}

struct Echoes {
  std::vector<double> micros;
  int lost = 0;
};

void rawEchoes(Echoes& e, int count) {
  auto sh = RawShell::Start();
  if (!sh->WaitForPrompt(Clock::now() + kPromptDeadline)) fail("no prompt from the raw shell");
  for (int k = 0; k < count; ++k) {
    auto t0 = Clock::now();
    sh->Write("a");
    bool back = false;
    for (auto until = t0 + kEchoDeadline; !back;) {
      auto got = sh->Read(until);
      if (got.empty()) break;
      back = got.find('a') != std::string_view::npos;
    }
    if (!back) {
      ++e.lost;
      break;
    }
    e.micros.push_back(micros(Clock::now() - t0));
    if (k % kKillLineEvery == kKillLineEvery - 1) sh->Write("\x15");
  }
}

void wsEchoes(const Options& o, Echoes& e, const std::string& slot, int count) {
  auto ws = WsClient::Connect(o.port, "/terminal/local/connect?key=" + o.key + "&slot=" + slot);
  std::string text;
  if (!shellAnswers(*ws, Clock::now() + kPromptDeadline)) fail("no answer from the shell on slot " + slot);
  const std::string input = inputMessage("a");
  const std::string killLine = inputMessage("\x15");
  for (int k = 0; k < count; ++k) {
    auto t0 = Clock::now();
    ws->SendText(input);
    bool back = ws->WaitFor(
        [&](std::string_view m) {
          auto t = outputText(m, text);
          return t && t->find('a') != std::string_view::npos;
        },
        t0 + kEchoDeadline);
    if (!back) {
      ++e.lost;
      break;
    }
    e.micros.push_back(micros(Clock::now() - t0));
    if (k % kKillLineEvery == kKillLineEvery - 1) ws->SendText(killLine);
  }
  ws->SendText(R"({"type":"terminate"})");
  ws->Close();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Waits until the thread count has held still for a second, reading every
// connection meanwhile so that none backs up.
long settledThreads(pid_t pid, std::vector<std::unique_ptr<WsClient>>& ws) {
  auto until = Clock::now() + kSettleDeadline;
  long last = threads(pid);
  auto stableSince = Clock::now();
  while (Clock::now() < until) {
    for (auto& w : ws) w->Drain();
    ::usleep(100 * 1000);
    long now = threads(pid);
    if (now != last) {
      last = now;
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince >= 1s) {
      break;
    }
  }
  return last;
}

std::string withCommas(unsigned long long v) {
  std::string s = std::to_string(v);
  for (int k = static_cast<int>(s.size()) - 3; k > 0; k -= 3) s.insert(static_cast<size_t>(k), ",");
  return s;
}

struct Idle {
  int seconds = 0;
  Wakeups woken;
  long requests = -1, rss = 0, threads = 0;
  double cpu = 0;
  std::string Row(const std::string& label) const {
    char row[512];
    std::snprintf(
        row, sizeof row,
        "| idle %d s, no client%s: wake-ups (voluntary switches; times on a CPU), control-server requests, "
        "RSS, threads | | %ld; %ld (%.1f/s); %ld requests; %.1f MiB; %ld threads | |",
        seconds, label.empty() ? "" : (", " + label).c_str(), woken.voluntary, woken.slices,
        static_cast<double>(woken.slices) / seconds, requests, static_cast<double>(rss) / 1024.0, threads);
    return row;
  }
};

Idle measureIdle(const Options& o) {
  ::sleep(2);  // the tail of the agent's start-up
  Idle idle;
  idle.seconds = o.idleSeconds;
  Wakeups w0 = wakeups(o.pid);
  long requests0 = o.devserver.empty() ? -1 : devserverRequests(o.devserver);
  double cpu0 = cpuSeconds(o.pid);
  ::sleep(static_cast<unsigned>(o.idleSeconds));
  Wakeups w1 = wakeups(o.pid);
  long requests1 = o.devserver.empty() ? -1 : devserverRequests(o.devserver);
  idle.cpu = cpuSeconds(o.pid) - cpu0;
  idle.rss = rssKiB(o.pid);
  idle.threads = threads(o.pid);
  idle.woken = {w1.voluntary - w0.voluntary, w1.involuntary - w0.involuntary, w1.slices - w0.slices};
  idle.requests = requests0 >= 0 && requests1 >= 0 ? requests1 - requests0 : -1;
  if (!o.idleOnly)
    std::printf(
        "idle %d s, no client%s: %ld voluntary + %ld involuntary context switches, %ld times on a CPU, "
        "%.2f s CPU, %ld control-server requests, RSS %ld KiB, %ld threads\n",
        idle.seconds, o.label.empty() ? "" : (", " + o.label).c_str(), idle.woken.voluntary,
        idle.woken.involuntary, idle.woken.slices, idle.cpu, idle.requests, idle.rss, idle.threads);
  return idle;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; k += 2) {
    std::string a = argv[k];
    if (a == "--idle-only") {
      o.idleOnly = true;
      --k;
      continue;
    }
    if (k + 1 >= argc) fail("no value for " + a);
    std::string v = argv[k + 1];
    if (a == "--port")
      o.port = std::atoi(v.c_str());
    else if (a == "--key")
      o.key = v;
    else if (a == "--pid")
      o.pid = static_cast<pid_t>(std::atoi(v.c_str()));
    else if (a == "--label")
      o.label = v;
    else if (a == "--devserver")
      o.devserver = v;
    else if (a == "--mib")
      o.mib = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--rounds")
      o.rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--echoes")
      o.echoes = std::max(1, std::atoi(v.c_str()));
    else if (a == "--idle-seconds")
      o.idleSeconds = std::max(1, std::atoi(v.c_str()));
    else
      fail("unknown option " + a);
  }
  if (o.port <= 0 || o.key.empty() || o.pid <= 0) fail("--port, --key and --pid are required");
  return o;
}

// Echo: the raw shell and the agent take turns, so that both see the same
// background load.
void measureEchoes(const Options& o, Echoes& rawEcho, Echoes& wsEcho) {
  int perRound = std::max(1, o.echoes / o.rounds);
  for (int r = 0; r < o.rounds; ++r) {
    Echoes raw, ws;
    rawEchoes(raw, perRound);
    wsEchoes(o, ws, "bench-echo-" + std::to_string(r), perRound);
    std::printf("echo round %d: raw p50 %.0f us, p99 %.0f us; agent p50 %.0f us, p99 %.0f us; lost %d / %d\n",
                r + 1, percentile(raw.micros, 0.5), percentile(raw.micros, 0.99), percentile(ws.micros, 0.5),
                percentile(ws.micros, 0.99), raw.lost, ws.lost);
    rawEcho.micros.insert(rawEcho.micros.end(), raw.micros.begin(), raw.micros.end());
    wsEcho.micros.insert(wsEcho.micros.end(), ws.micros.begin(), ws.micros.end());
    rawEcho.lost += raw.lost;
    wsEcho.lost += ws.lost;
  }
}

// One way of printing (line or block writes) over all rounds.
struct Mode {
  const char* name = "";
  bool lines = false;
  std::vector<double> raw, one, five, oneRatio, fiveRatio;  // MB/s, and agent over raw within a round
  int fiveComplete = 0;                                     // rounds in which all five viewers got every byte
  size_t fewest = SIZE_MAX;                                 // the fewest letters any viewer got
  double cpuOne = 0, cpuFive = 0, ownOne = 0, ownFive = 0;
  std::map<std::string, double> byThreadOne, byThreadFive;
  bool complete = true;  // the raw reader and the lone viewer got every byte
};

// Throughput, turn by turn as well; each WebSocket run gets a fresh shell.
void measureFloods(const Options& o, Mode& m) {
  const size_t want = o.mib << 20;
  auto rate = [&](const FloodRun& r) {
    return r.complete ? static_cast<double>(want) / r.seconds / 1e6 : 0.0;
  };
  for (int r = 0; r < o.rounds; ++r) {
    FloodRun raw = rawFlood(o.mib, m.lines);
    std::string tag = std::string(m.lines ? "lines" : "block") + "-" + std::to_string(r);
    FloodRun one = wsFlood(o, "bench-" + tag + "-1", 1, o.mib, m.lines);
    FloodRun five = wsFlood(o, "bench-" + tag + "-5", 5, o.mib, m.lines);
    m.raw.push_back(rate(raw));
    m.one.push_back(rate(one));
    m.five.push_back(rate(five));
    m.oneRatio.push_back(rate(raw) > 0 ? rate(one) / rate(raw) : 0);
    m.fiveRatio.push_back(rate(raw) > 0 ? rate(five) / rate(raw) : 0);
    m.cpuOne += one.agentCpu;
    m.cpuFive += five.agentCpu;
    m.ownOne += one.ownCpu;
    m.ownFive += five.ownCpu;
    for (const auto& [name, sec] : one.agentCpuByThread) m.byThreadOne[name] += sec;
    for (const auto& [name, sec] : five.agentCpuByThread) m.byThreadFive[name] += sec;
    bool allFive = five.complete;
    for (size_t v : five.letters) {
      allFive = allFive && v == want;
      m.fewest = std::min(m.fewest, v);
    }
    // A picture holds letters of its own; a viewer that needed one missed some.
    for (size_t v : five.pictures) allFive = allFive && v == 0;
    m.fiveComplete += allFive;
    m.complete = m.complete && raw.complete && one.complete && raw.letters[0] == want &&
                 one.letters[0] == want && one.pictures[0] == 0;
    std::string got = withCommas(one.letters[0]) + " |";
    for (size_t v : five.letters) got += " " + withCommas(v);
    got += "; pictures";
    for (size_t v : five.pictures) got += " " + std::to_string(v);
    std::printf(
        "%s round %d: raw %.1f MB/s (%s bytes), 1 viewer %.1f MB/s, 5 viewers %.1f MB/s; "
        "bytes per viewer (1 | 5): %s; agent CPU %.2f | %.2f s, reader CPU %.2f | %.2f s\n",
        m.name, r + 1, m.raw.back(), withCommas(raw.letters[0]).c_str(), m.one.back(), m.five.back(),
        got.c_str(), one.agentCpu, five.agentCpu, one.ownCpu, five.ownCpu);
  }
}

struct ThreadCounts {
  long none = 0, after = 0;
  long at[3] = {0, 0, 0};
  int silent = 0;  // connections that never got their first message
};
constexpr int kConnectionCounts[3] = {1, 20, 200};

// Threads with connections open over 20 slots; each connection counts once
// its first message (the shell's screen) has arrived.
ThreadCounts measureThreads(const Options& o) {
  ThreadCounts t;
  std::vector<std::unique_ptr<WsClient>> conns;
  t.none = settledThreads(o.pid, conns);
  std::string text;
  for (int k = 0; k < 3; ++k) {
    while (static_cast<int>(conns.size()) < kConnectionCounts[k]) {
      int slot = static_cast<int>(conns.size()) % kSlots + 1;
      conns.push_back(WsClient::Connect(
          o.port, "/terminal/local/connect?key=" + o.key + "&slot=" + std::to_string(slot)));
      if (!conns.back()->WaitFor([&](std::string_view m) { return outputText(m, text).has_value(); },
                                 Clock::now() + kPromptDeadline)) {
        std::printf("connection %zu (slot %d): no first message in %lld s\n", conns.size(), slot,
                    static_cast<long long>(kPromptDeadline.count()));
        ++t.silent;
      }
    }
    t.at[k] = settledThreads(o.pid, conns);
    std::printf("threads with %d connections: %ld (RSS %ld KiB)\n", kConnectionCounts[k], t.at[k],
                rssKiB(o.pid));
  }
  for (auto& c : conns) c->Close();
  conns.clear();
  t.after = settledThreads(o.pid, conns);
  std::printf("threads before any connection: %ld, after all closed: %ld (the 20 shells stay)\n", t.none,
              t.after);
  return t;
}

void printTable(const Options& o, const Mode (&modes)[2], const Echoes& rawEcho, const Echoes& wsEcho,
                const ThreadCounts& threads, const Idle& idle) {
  std::printf(
      "\n%zu MiB per print; medians of %d rounds with each ratio taken within its round, and in brackets the "
      "best round of each side; every viewer's letters counted against %s\n\n",
      o.mib, o.rounds, withCommas(o.mib << 20).c_str());
  std::printf("| | raw pty | agent, 1 viewer | agent, 5 viewers of one shell |\n|---|---|---|---|\n");
  auto best = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  auto bestRatio = [&](const std::vector<double>& agent, const std::vector<double>& raw) {
    return best(raw) > 0 ? best(agent) / best(raw) : 0;
  };
  for (const Mode& m : modes) {
    std::string five = m.fiveComplete == o.rounds
                           ? "every viewer every byte"
                           : "every viewer every byte in " + std::to_string(m.fiveComplete) + " of " +
                                 std::to_string(o.rounds) + " rounds (fewest " + withCommas(m.fewest) + ")";
    std::printf(
        "| output, %s | %.1f MB/s (best %.1f) | %.1f MB/s, %.2f× (best %.2f×)%s | %.1f MB/s, %.2f× (best "
        "%.2f×), %s |\n",
        m.name, median(m.raw), best(m.raw), median(m.one), median(m.oneRatio), bestRatio(m.one, m.raw),
        m.complete ? "" : ", BYTES MISSING (see above)", median(m.five), median(m.fiveRatio),
        bestRatio(m.five, m.raw), five.c_str());
  }
  double rp50 = percentile(rawEcho.micros, 0.5), rp99 = percentile(rawEcho.micros, 0.99);
  double wp50 = percentile(wsEcho.micros, 0.5), wp99 = percentile(wsEcho.micros, 0.99);
  std::printf(
      "| keystroke echo p50 / p99 | %.0f / %.0f µs | %.0f / %.0f µs (p50 %+.0f µs, p99 %.2f×)%s | |\n", rp50,
      rp99, wp50, wp99, wp50 - rp50, rp99 > 0 ? wp99 / rp99 : 0,
      rawEcho.lost + wsEcho.lost > 0 ? ", SOME ECHOES LOST" : "");
  std::printf("| threads, 0 / 1 / 20 / 200 connections (20 slots) | | %ld / %ld / %ld / %ld%s | |\n",
              threads.none, threads.at[0], threads.at[1], threads.at[2],
              threads.silent > 0
                  ? (", " + std::to_string(threads.silent) + " CONNECTIONS GOT NO SCREEN").c_str()
                  : "");
  std::printf("%s\n", idle.Row(o.label).c_str());
  std::printf("| agent CPU per print, line / block writes | | %.2f / %.2f s | %.2f / %.2f s |\n",
              modes[0].cpuOne / o.rounds, modes[1].cpuOne / o.rounds, modes[0].cpuFive / o.rounds,
              modes[1].cpuFive / o.rounds);
  std::printf(
      "| this program's CPU reading the viewers, line / block writes | | %.2f / %.2f s | %.2f / %.2f s |\n",
      modes[0].ownOne / o.rounds, modes[1].ownOne / o.rounds, modes[0].ownFive / o.rounds,
      modes[1].ownFive / o.rounds);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Idle first, while no client has ever connected.
  Idle idle = measureIdle(o);
  if (o.idleOnly) {
    std::printf("%s\n", idle.Row(o.label).c_str());
    return 0;
  }

  Echoes rawEcho, wsEcho;
  measureEchoes(o, rawEcho, wsEcho);

  Mode modes[2];
  modes[0].name = "line writes";
  modes[0].lines = true;
  modes[1].name = "block writes";
  for (Mode& m : modes) measureFloods(o, m);

  // Where the agent's CPU went, by thread name: the hand-offs of a chunk
  // from the shell to a socket show up as threads of their own.
  for (const Mode& m : modes) {
    std::printf("agent CPU by thread per print, %s, 1 viewer: %s\n", m.name,
                cpuByNameText(m.byThreadOne, o.rounds).c_str());
    std::printf("agent CPU by thread per print, %s, 5 viewers: %s\n", m.name,
                cpuByNameText(m.byThreadFive, o.rounds).c_str());
  }

  ThreadCounts threads = measureThreads(o);
  printTable(o, modes, rawEcho, wsEcho, threads, idle);
  return 0;
}
