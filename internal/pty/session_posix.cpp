#include "internal/pty/session_posix.hpp"

#include "internal/base/env.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/thread.hpp"
#include "internal/base/timer.hpp"
#include "internal/pty/ansi_window_resize_filter.hpp"
#include "internal/pty/constants.hpp"
#include "internal/pty/look_path.hpp"
#include "internal/pty/utf8_chunk_decoder.hpp"

extern char** environ;

#endif  // !_WIN32

namespace pty {

std::string posixShell(const Config& cfg) {
  if (!base::TrimSpace(cfg.Shell).empty()) return cfg.Shell;
  std::string v = base::TrimSpace(base::envOrDefault("TERMINAL_SHELL", ""));
  if (!v.empty()) return v;
  v = base::TrimSpace(base::envOrDefault("SHELL", ""));
  if (!v.empty()) return v;
  return "/bin/sh";
}

#ifndef _WIN32
namespace {

// The master side is reported under the name of the device it was opened from.
constexpr const char* kMasterName = "/dev/ptmx";

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error errnoError(const std::string& op, int err) { return base::NewError(op + ": " + errnoText(err)); }

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Shared by the session handle, the reader and the waiter; whoever ends last frees it.
struct State {
  pid_t pid = -1;

  // Lifetime of the descriptors: users (Write, Resize, Close's look-up of the
  // foreground group) hold it shared; the reader (master) and the waiter (stop
  // pipe) hold it exclusively to release them, so no call ever uses a number
  // that was closed and possibly reused. Lock order: writeMu, then fdLife, then mu.
  std::shared_mutex fdLife;
  int master = -1;                      // released by the reader at its end
  int stopRead = -1, stopWrite = -1;    // released by the waiter at its end
  std::mutex writeMu;                   // one Write at a time, so writes never interleave

  // Guards closed. The waiter sets closed before it reaps the shell, so
  // whoever signals the shell's group under this lock after seeing closed
  // unset knows the group id (the shell's process id) is still the shell's.
  std::mutex mu;
  bool closed = false;  // set once, by Close or by the waiter

  // Raised (with a byte on the stop pipe) when the reader is to take what is
  // buffered and stop: the shell has ended and the grace for the terminal's own
  // end has passed. Also releases a Write that waits for room in the terminal.
  std::atomic<bool> stopping{false};
  base::Signal readerDone;
  // Raised when the session handle goes away: nobody can read the output any
  // more, so the reader stops waiting for room in the queue.
  base::Signal abandoned;

  OutputStream output{kOutputQueueCapacity};
  base::Channel<base::Error> done{kDoneQueueCapacity};
};

void raiseStop(State& st) {
  if (st.stopping.exchange(true)) return;
  std::shared_lock<std::shared_mutex> lock(st.fdLife);
  if (st.stopWrite >= 0) {
    char b = 1;
    ssize_t ignored = ::write(st.stopWrite, &b, 1);
    (void)ignored;
  }
}

// Hangs up the shell's process group and, when it differs, the terminal's
// foreground group. Called under mu while the shell is not reaped yet.
void signalGroups(const State& st, pid_t foreground, int sig) {
  ::kill(-st.pid, sig);
  if (foreground > 0 && foreground != st.pid) ::kill(-foreground, sig);
}

void readOutput(const std::shared_ptr<State>& st) {
  std::vector<char> buf(kReadBufferSize);
  utf8ChunkDecoder decoder;
  ansiWindowResizeFilter filter;
  bool deliver = true;

  auto send = [&](std::string text) {
    if (text.empty() || !deliver) return;
    auto chunk = std::make_shared<const std::string>(std::move(text));
    if (st->output.Send(std::move(chunk), st->abandoned) != base::SendStatus::kSent) deliver = false;
  };

  const int fd = st->master;  // only this task releases it
  base::Error endErr;
  bool stoppedHere = false;
  size_t drained = 0;
  while (deliver) {
    const bool draining = st->stopping.load(std::memory_order_acquire);
    // Once told to stop, take what the terminal buffers but not what a process
    // that still holds it keeps writing.
    if (draining && drained > kMaxDrainBytes) {
      stoppedHere = true;
      break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (draining) drained += static_cast<size_t>(n);
      send(filter.Filter(decoder.Decode(std::string_view(buf.data(), static_cast<size_t>(n)))));
      continue;
    }
    if (n == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (draining) {
        // Everything the terminal held has been taken.
        stoppedHere = true;
        break;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {st->stopRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        endErr = errnoError(std::string("poll ") + kMasterName, errno);
        break;
      }
      continue;
    }
    // EIO: every holder of the terminal's other side is gone. That is how
    // every shell's output ends, not a failure worth a line.
    if (err != EIO) endErr = errnoError(std::string("read ") + kMasterName, err);
    break;
  }
  if (!stoppedHere && deliver && endErr) base::Logf("pty output closed err=%s", endErr.Message().c_str());

  std::string tail = filter.Filter(decoder.Flush());
  tail += filter.Flush();
  send(std::move(tail));

  {
    std::unique_lock<std::shared_mutex> lock(st->fdLife);
    closeFd(st->master);
  }
  st->output.Close();
  st->readerDone.Raise();
}

void waitProcess(const std::shared_ptr<State>& st) {
  base::Error waitErr;
  siginfo_t info{};
  // Wait for the end without reaping, so the group id stays ours while the
  // last signals go out.
  while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    waitErr = errnoError("wait", errno);
    break;
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->closed = true;
    // Whatever is left of the shell's group goes the way a terminal hang-up
    // sends it; the id is still pinned by the unreaped shell.
    if (!waitErr) {
      ::kill(-st->pid, SIGHUP);
      ::kill(-st->pid, SIGCONT);
    }
  }

  int exitCode = 0;
  if (!waitErr) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(st->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      base::Logf("pty process exit code unavailable err=%s", errnoError("wait", errno).Message().c_str());
    } else if (WIFEXITED(status)) {
      exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exitCode = 128 + WTERMSIG(status);
    }
  }
  if (waitErr) {
    base::Logf("pty process wait failed err=%s exit_code=%d", waitErr.Message().c_str(), exitCode);
  } else {
    base::Logf("pty process exited exit_code=%d", exitCode);
  }
  st->done.TrySend(waitErr);
  st->done.Close();

  // The shell's last output is in the terminal already; the reader takes it
  // and normally sees the terminal's end right after. Another process may
  // still hold the terminal open, so that end is waited for only so long.
  st->readerDone.WaitFor(kDrainGrace);
  raiseStop(*st);
  st->readerDone.Wait();
  std::unique_lock<std::shared_mutex> lock(st->fdLife);
  closeFd(st->stopRead);
  closeFd(st->stopWrite);
}

class PosixSession final : public Session {
 public:
  explicit PosixSession(std::shared_ptr<State> st) : st_(std::move(st)) {}

  ~PosixSession() override {
    // No shell outlives its session handle.
    (void)Close();
    st_->abandoned.Raise();
  }

  base::Error Write(std::string_view data) override {
    base::Error err;
    size_t written = 0;
    {
      std::lock_guard<std::mutex> serial(st_->writeMu);
      std::shared_lock<std::shared_mutex> fds(st_->fdLife);
      {
        std::lock_guard<std::mutex> lock(st_->mu);
        if (st_->closed) return ErrClosed;
      }
      if (st_->master < 0) return ErrClosed;
      // Input goes in as received: the terminal's line discipline already turns
      // a carriage return into the newline the shell reads, so the console's
      // CR to CR LF rewrite would hand the shell an extra empty line here.
      err = writeAll(data, written);
    }
    if (base::DebugLogsEnabled()) {
      base::Debugf("pty input write bytes=%zu err=%s", written, err ? err.Message().c_str() : "<nil>");
    }
    return err;
  }

  OutputStream Output() override { return st_->output; }

  base::Error Resize(int cols, int rows) override {
    if (cols <= 0 || rows <= 0) return base::Error();
    std::shared_lock<std::shared_mutex> fds(st_->fdLife);
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->closed) return ErrClosed;
    }
    if (st_->master < 0) return ErrClosed;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(st_->master, TIOCSWINSZ, &ws) != 0) return errnoError("resize", errno);
    return base::Error();
  }

  base::Error Wait() override {
    std::optional<base::Error> v = st_->done.Receive();
    return v ? *v : base::Error();
  }

  base::Error Close() override {
    pid_t foreground = -1;
    {
      std::shared_lock<std::shared_mutex> fds(st_->fdLife);
      if (st_->master >= 0) foreground = ::tcgetpgrp(st_->master);
    }
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->closed) return ErrClosed;
    st_->closed = true;
    signalGroups(*st_, foreground, SIGHUP);
    signalGroups(*st_, foreground, SIGCONT);  // a stopped job must run to see the hang-up
    // Whatever ignores the hang-up is killed after the grace. The ids stay
    // safe to use: the shell's group is pinned until the shell is reaped or
    // while any member lives, and process ids are handed out cyclically, so
    // an emptied group's id is not taken again within the grace.
    const pid_t shellGroup = st_->pid;
    base::Timer::AfterFunc(kHangupGrace, [shellGroup, foreground] {
      ::kill(-shellGroup, SIGKILL);
      if (foreground > 0 && foreground != shellGroup) ::kill(-foreground, SIGKILL);
    });
    return base::Error();
  }

 private:
  base::Error writeAll(std::string_view data, size_t& written) {
    const int fd = st_->master;
    while (written < data.size()) {
      ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      int err = errno;
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        if (st_->stopping.load(std::memory_order_acquire)) return ErrClosed;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {st_->stopRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errnoError(std::string("poll ") + kMasterName, errno);
        if (fds[1].revents != 0) return ErrClosed;
        continue;
      }
      return errnoError(std::string("write ") + kMasterName, n == 0 ? EIO : err);
    }
    return base::Error();
  }

  std::shared_ptr<State> st_;
};

// Descriptors some library opened without close-on-exec stay with the agent.
// close_range marks them all at once, but kernels before 5.11 lack its
// close-on-exec flag and a sandbox may refuse the call: then each one is
// marked by hand. Marking rather than closing keeps the error pipe working
// until the exec itself. Only async-signal-safe calls: this runs after fork.
void markInheritedCloseOnExec(int fdLimit) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  for (int fd = 3; fd < fdLimit; fd++) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// One past the highest descriptor number this process can hold, for the
// fallback above. An unlimited limit is capped: a sweep of millions of
// numbers would stall every shell start.
int descriptorLimit() {
  constexpr rlim_t kMaxSweep = 1 << 20;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kMaxSweep) {
    return static_cast<int>(kMaxSweep);
  }
  return static_cast<int>(rl.rlim_cur);
}

// Everything the child needs, prepared before the fork: after it, only
// async-signal-safe calls are allowed in the child.
struct ExecPlan {
  std::string path;
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int fdLimit = 0;
};

ExecPlan makeExecPlan(const std::string& path, const std::string& shell, const std::vector<std::string>& args) {
  ExecPlan plan;
  plan.path = path;
  plan.argvStore.push_back(shell);
  plan.argvStore.insert(plan.argvStore.end(), args.begin(), args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    // The shell runs on a terminal of its own, not inside whatever terminal
    // multiplexer pane the agent may have been started from.
    if (key == "TERM" || key == "TMUX" || key == "TMUX_PANE") continue;
    if (base::isSecretEnvironmentVariable(key)) continue;
    plan.envStore.emplace_back(kv);
  }
  plan.envStore.emplace_back("TERM=xterm-256color");
  for (auto& s : plan.argvStore) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (auto& s : plan.envStore) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  plan.fdLimit = descriptorLimit();
  return plan;
}

[[noreturn]] void runChild(const ExecPlan& plan, int slave, int errWrite) {
  auto fail = [errWrite](int err) {
    ssize_t ignored = ::write(errWrite, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  for (int target = 0; target < 3; target++) {
    if (::dup2(slave, target) < 0) fail(errno);
  }
  if (slave > 2) ::close(slave);
  // Dispositions the agent set (an ignored SIGPIPE, say) and its blocked
  // signals would otherwise carry over into the shell.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  markInheritedCloseOnExec(plan.fdLimit);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  fail(errno);
  ::_exit(127);
}

}  // namespace

base::Result<std::shared_ptr<Session>> startPosixSession(const Config& cfg) {
  if (cfg.Prepare) {
    if (base::Error err = cfg.Prepare()) return err;
  }
  const std::string shell = posixShell(cfg);
  base::Result<std::string> path = lookPath(shell);
  if (!path.ok()) return path.error();
  ExecPlan plan = makeExecPlan(*path, shell, cfg.Args);

  int master = -1, slave = -1, errPipe[2] = {-1, -1}, stopPipe[2] = {-1, -1};
  auto cleanup = [&] {
    closeFd(master);
    closeFd(slave);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
    closeFd(stopPipe[0]);
    closeFd(stopPipe[1]);
  };

  // Close-on-exec from the first moment: a shell started by another thread
  // must never inherit this terminal, or it would keep it open after we close it.
  master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return errnoError(std::string("open ") + kMasterName, errno);
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    base::Error err = errnoError(std::string("open ") + kMasterName, errno);
    cleanup();
    return err;
  }
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    base::Error err = errnoError(std::string("open ") + name, errno);
    cleanup();
    return err;
  }
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(defaultDimension(cfg.Cols, kDefaultCols));
  ws.ws_row = static_cast<unsigned short>(defaultDimension(cfg.Rows, kDefaultRows));
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    base::Error err = errnoError("resize", errno);
    cleanup();
    return err;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    base::Error err = errnoError("pipe", errno);
    cleanup();
    return err;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    base::Error err = errnoError("fork/exec " + plan.path, errno);
    cleanup();
    return err;
  }
  if (pid == 0) runChild(plan, slave, errPipe[1]);

  closeFd(slave);
  closeFd(errPipe[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  closeFd(errPipe[0]);
  if (got > 0) {
    // The child never reached the shell: collect it before reporting.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return errnoError("fork/exec " + plan.path, childErr);
  }

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->master = master;
  st->stopRead = stopPipe[0];
  st->stopWrite = stopPipe[1];
  master = stopPipe[0] = stopPipe[1] = -1;  // owned by the state now

  if (!base::startNamedThread(kReaderThreadName, [st] { readOutput(st); })) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeFd(st->master);
    closeFd(st->stopRead);
    closeFd(st->stopWrite);
    return base::NewError("start output reader: resource temporarily unavailable");
  }
  if (!base::startNamedThread(kWaiterThreadName, [st] { waitProcess(st); })) {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->closed = true;
      ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    raiseStop(*st);
    st->readerDone.Wait();
    closeFd(st->stopRead);
    closeFd(st->stopWrite);
    return base::NewError("start process waiter: resource temporarily unavailable");
  }
  return std::shared_ptr<Session>(std::make_shared<PosixSession>(st));
}

base::Result<std::shared_ptr<Session>> Start(const Config& cfg) { return startPosixSession(cfg); }

#endif  // !_WIN32

}  // namespace pty
