// Output throughput of a shell session (reader task, decoding, filtering and
// the output queue) against reading the same kind of pseudo-terminal directly,
// in the same run: a shell prints 100 MB (default) and we count bytes and
// chunks until its output ends.
//
//   pty_throughput_bench [megabytes] [rounds]
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/pty/constants.hpp"
#include "internal/pty/session.hpp"

namespace {

struct Result {
  double seconds = 0;
  size_t bytes = 0;
  size_t chunks = 0;
};

std::string command(size_t megabytes) {
  // No line breaks, so the terminal's output processing adds nothing.
  return "head -c " + std::to_string(megabytes << 20) + " /dev/zero | tr '\\0' x";
}

Result viaSession(size_t megabytes) {
  pty::Config cfg;
  cfg.Shell = "/bin/sh";
  cfg.Args = {"-c", command(megabytes)};
  auto t0 = std::chrono::steady_clock::now();
  auto s = pty::Start(cfg);
  if (!s.ok()) {
    std::fprintf(stderr, "start: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  Result r;
  pty::OutputStream out = (*s)->Output();
  while (auto chunk = out.Receive()) {
    r.bytes += (*chunk)->size();
    r.chunks++;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)(*s)->Wait();
  return r;
}

Result direct(size_t megabytes) {
  auto t0 = std::chrono::steady_clock::now();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::exit(1);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  ::ioctl(master, TIOCSWINSZ, &ws);
  std::string cmd = command(megabytes);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  Result r;
  std::vector<char> buf(pty::kReadBufferSize);
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += static_cast<size_t>(n);
      r.chunks++;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the shell and its children are gone
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("%-8s %8.1f MB/s %10.0f chunks/s  (%zu bytes, %zu chunks, %.3f s)\n", name,
              r.bytes / r.seconds / 1e6, r.chunks / r.seconds, r.bytes, r.chunks, r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<double> ratios;
  Result bestSession, bestDirect;
  for (int i = 0; i < rounds; i++) {
    // Alternate the order so that neither side always runs on a warmer machine.
    Result d, s;
    if (i % 2 == 0) {
      d = direct(megabytes);
      s = viaSession(megabytes);
    } else {
      s = viaSession(megabytes);
      d = direct(megabytes);
    }
    print("direct", d);
    print("session", s);
    double ratio = (s.bytes / s.seconds) / (d.bytes / d.seconds);
    std::printf("ratio    %.3f\n", ratio);
    ratios.push_back(ratio);
    if (bestSession.seconds == 0 || s.seconds < bestSession.seconds) bestSession = s;
    if (bestDirect.seconds == 0 || d.seconds < bestDirect.seconds) bestDirect = d;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("best direct %.1f MB/s, best session %.1f MB/s, median ratio %.3f\n",
              bestDirect.bytes / bestDirect.seconds / 1e6, bestSession.bytes / bestSession.seconds / 1e6,
              ratios[ratios.size() / 2]);
  return 0;
}
