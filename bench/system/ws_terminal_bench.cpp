// The direct terminal end to end, beside the same shell read straight from its
// pseudo-terminal in the same run:
//   - output throughput: a shell prints N MB (default 100) and a WebSocket
//     client counts the shell output it receives inside "output" messages;
//   - keystroke echo latency: 1,000 single characters, each sent as an "input"
//     message, timed until its echo comes back as output.
// The WebSocket side runs the terminal server on loopback, with and without
// the session registry (the agent always has one; without it the connection
// reads the shell's own stream, which pushes back instead of dropping).
//
//   system_ws_terminal_bench [megabytes] [echo count]
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/pty/constants.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/server.hpp"
#include "internal/terminal/session_registry.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kIdleMs = 3000;  // no output for this long: the stream has ended

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string floodCommand(size_t megabytes) {
  // No line breaks, so the terminal's output processing adds nothing. The
  // pause lets a WebSocket client attach before the output starts.
  return "sleep 0.5; head -c " + std::to_string(megabytes << 20) + " /dev/zero | tr '\\0' x";
}

struct Throughput {
  size_t bytes = 0;
  double seconds = 0;  // first output byte to last
  double MBps() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// --- the pseudo-terminal read directly -------------------------------------

struct RawPty {
  int master = -1;
  pid_t pid = -1;

  static RawPty Start(const std::vector<std::string>& argv) {
    RawPty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) std::exit(1);
    int slave = ::open(::ptsname(p.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    ::ioctl(p.master, TIOCSWINSZ, &ws);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    p.pid = ::fork();
    if (p.pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(slave);
    return p;
  }
  // Up to one read's worth; empty at the end.
  std::string Read() {
    char buf[pty::kReadBufferSize];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
      if (n < 0 && errno == EINTR) continue;
      return std::string();
    }
  }
  void Write(const std::string& s) { (void)!::write(master, s.data(), s.size()); }
  void Stop() {
    ::kill(-pid, SIGKILL);
    ::close(master);
    ::waitpid(pid, nullptr, 0);
  }
};

Throughput directThroughput(size_t megabytes) {
  RawPty p = RawPty::Start({"/bin/sh", "-c", floodCommand(megabytes)});
  Throughput t;
  Clock::time_point first{}, last{};
  for (;;) {
    std::string chunk = p.Read();
    if (chunk.empty()) break;
    last = Clock::now();
    if (t.bytes == 0) first = last;
    t.bytes += chunk.size();
  }
  t.seconds = std::chrono::duration<double>(last - first).count();
  p.Stop();
  return t;
}

std::vector<double> directEcho(int count) {
  RawPty p = RawPty::Start({"/bin/sh"});
  // Wait for the prompt.
  std::string seen;
  while (seen.find("$ ") == std::string::npos && seen.find("# ") == std::string::npos) seen += p.Read();
  std::vector<double> lat;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    p.Write("a");
    std::string got;
    while (got.find('a') == std::string::npos) got += p.Read();
    lat.push_back(ms(Clock::now() - t0));
    if (i % 500 == 499) p.Write("\x15");  // kill the line before it grows long
  }
  p.Stop();
  return lat;
}

// --- a minimal WebSocket client (the benchmark's own) ------------------------

class WSClient {
 public:
  WSClient(asio::io_context& ioc, const std::string& addr, const std::string& target) : sock_(ioc) {
    auto colon = addr.rfind(':');
    sock_.connect(tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))));
    sock_.set_option(tcp::no_delay(true));
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(sock_, asio::buffer(req));
    while (buf_.find("\r\n\r\n") == std::string::npos) fill(-1);
    if (buf_.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "upgrade refused: %s\n", buf_.substr(0, buf_.find("\r\n")).c_str());
      std::exit(1);
    }
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }

  void SendText(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    asio::write(sock_, asio::buffer(f));
  }

  // The next text frame's payload; empty when nothing came for `idleMs`.
  std::string NextText(int idleMs) {
    for (;;) {
      if (buf_.size() >= 2) {
        auto b = reinterpret_cast<const unsigned char*>(buf_.data());
        uint64_t len = b[1] & 0x7f;
        size_t head = 2;
        if (len == 126) {
          head = 4;
          if (buf_.size() >= 4) len = (uint64_t(b[2]) << 8) | b[3];
        } else if (len == 127) {
          head = 10;
          if (buf_.size() >= 10) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
          }
        }
        if (buf_.size() >= head && buf_.size() >= head + len) {
          int opcode = b[0] & 0x0f;
          std::string payload = buf_.substr(head, len);
          buf_.erase(0, head + len);
          if (opcode == 1) return payload;
          continue;
        }
      }
      if (!fill(idleMs)) return std::string();
    }
  }

 private:
  bool fill(int idleMs) {
    if (idleMs >= 0) {
      pollfd pfd{sock_.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, idleMs) <= 0) return false;
    }
    char tmp[65536];
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(tmp), ec);
    if (ec) return false;
    buf_.append(tmp, n);
    return true;
  }

  tcp::socket sock_;
  std::string buf_;
};

std::string outputText(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "output") return std::string();
  return j.value("text", std::string());
}

struct ServerRun {
  std::unique_ptr<terminal::Server> server;
  std::thread serving;
  explicit ServerRun(terminal::Config cfg) {
    cfg.Addr = "127.0.0.1:0";
    cfg.EnableLocalBrowser = true;
    cfg.LocalKey = "bench";
    cfg.Auth = [](const terminal::AuthRequest&) { return base::NewError("local only"); };
    server = terminal::NewServer(std::move(cfg));
    if (server->Listen()) std::exit(1);
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~ServerRun() {
    server->Shutdown();
    serving.join();
  }
};

Throughput wsThroughput(size_t megabytes, bool registry, size_t& expected) {
  terminal::Config cfg;
  if (registry) cfg.SessionRegistry = terminal::NewSessionRegistry();
  cfg.NewSession = [megabytes](const terminal::SessionInfo&) {
    pty::Config pc;
    pc.Shell = "/bin/sh";
    pc.Args = {"-c", floodCommand(megabytes)};
    return terminal::StartPTYSession(pc);
  };
  ServerRun run(cfg);
  asio::io_context ioc;
  WSClient client(ioc, run.server->BoundAddr(), "/terminal/local/connect?key=bench&slot=flood");
  expected = megabytes << 20;
  Throughput t;
  Clock::time_point first{}, last{};
  while (t.bytes < expected) {
    std::string payload = client.NextText(kIdleMs);
    if (payload.empty()) break;
    std::string text = outputText(payload);
    if (text.empty()) continue;
    last = Clock::now();
    if (t.bytes == 0) first = last;
    t.bytes += text.size();
  }
  t.seconds = std::chrono::duration<double>(last - first).count();
  return t;
}

std::vector<double> wsEcho(int count) {
  ::setenv("TERMINAL_SHELL", "/bin/sh", 1);
  terminal::Config cfg;
  cfg.SessionRegistry = terminal::NewSessionRegistry();  // as in the agent
  ServerRun run(cfg);
  asio::io_context ioc;
  WSClient client(ioc, run.server->BoundAddr(), "/terminal/local/connect?key=bench&slot=echo");
  std::string seen;
  while (seen.find("$ ") == std::string::npos && seen.find("# ") == std::string::npos) {
    std::string p = client.NextText(10000);
    if (p.empty()) std::exit(1);
    seen += outputText(p);
  }
  const std::string input = R"({"type":"input","text":"a"})";
  std::vector<double> lat;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    client.SendText(input);
    for (;;) {
      std::string p = client.NextText(10000);
      if (p.empty()) std::exit(1);
      if (outputText(p).find('a') != std::string::npos) break;
    }
    lat.push_back(ms(Clock::now() - t0));
    if (i % 500 == 499) client.SendText(R"({"type":"input","text":"\u0015"})");
  }
  return lat;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int echoes = argc > 2 ? std::atoi(argv[2]) : 1000;

  std::printf("output throughput, %zu MB of shell output\n", megabytes);
  Throughput d = directThroughput(megabytes);
  std::printf("  direct pty            %8.1f MB/s  (%zu bytes in %.3f s)\n", d.MBps(), d.bytes, d.seconds);
  size_t expected = 0;
  Throughput own = wsThroughput(megabytes, false, expected);
  std::printf("  websocket, own shell  %8.1f MB/s  (%zu of %zu bytes in %.3f s)  ratio %.3f\n", own.MBps(), own.bytes,
              expected, own.seconds, own.MBps() / d.MBps());
  Throughput reg = wsThroughput(megabytes, true, expected);
  std::printf("  websocket, registry   %8.1f MB/s  (%zu of %zu bytes in %.3f s, %.1f%% delivered)  ratio %.3f\n",
              reg.MBps(), reg.bytes, expected, reg.seconds, 100.0 * reg.bytes / expected, reg.MBps() / d.MBps());

  std::printf("keystroke echo latency, %d single characters\n", echoes);
  auto de = directEcho(echoes);
  std::printf("  direct pty            p50 %.3f ms  p99 %.3f ms\n", percentile(de, 0.5), percentile(de, 0.99));
  auto we = wsEcho(echoes);
  std::printf("  websocket, registry   p50 %.3f ms  p99 %.3f ms  (p50 +%.3f ms)\n", percentile(we, 0.5),
              percentile(we, 0.99), percentile(we, 0.5) - percentile(de, 0.5));
  return 0;
}
