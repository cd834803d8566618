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
#include <vector>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/pty/ansi_window_resize_filter.hpp"
#include "internal/pty/constants.hpp"
#include "internal/pty/input_queue.hpp"
#include "internal/pty/look_path.hpp"
#include "internal/pty/shell_place.hpp"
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

std::atomic<bool> useProcessDescriptors{true};
std::atomic<size_t> liveSessions{0};

using ErrorCode = boost::system::error_code;

// Shared by the session handle and the session's work on the event loop;
// whoever ends last frees it. The shell's output is read, and the shell's end
// awaited, on the loop: no thread of its own waits for either.
struct State {
  State() : strand(base::Loop::Shared().MakeStrand()), masterIo(strand), processIo(strand), drainTimer(strand),
            hangupTimer(strand) {}

  pid_t pid = -1;
  // Given back once the shell has ended and its descriptors are released,
  // not when the handle goes: a shell nobody holds still costs its place
  // until then, and an ended one kept by a registry costs none.
  ShellPlace place;

  // Lifetime of the descriptors: users (Write, Resize, Close's look-up of the
  // foreground group) hold it shared; the loop side holds it exclusively to
  // release them, so no call ever uses a number that was closed and possibly
  // reused. Lock order: the input queue's, then fdLife, then mu.
  std::shared_mutex fdLife;
  int master = -1;  // the descriptor masterIo reads and writes; released when the output ends

  // Written on the strand whenever the terminal has room; made once the
  // state is shared, since its writer holds on to it.
  std::unique_ptr<InputQueue> input;

  // Guards closed. The loop sets closed before it reaps the shell, so whoever
  // signals the shell's group under this lock after seeing closed unset knows
  // the group id (the shell's process id) is still the shell's.
  std::mutex mu;
  bool closed = false;  // set once, by Close or when the shell has ended

  // Raised when the output is to be taken as
  // far as it is buffered and no further: the shell has ended and the grace
  // for the terminal's own end has passed. Input still queued is dropped.
  std::atomic<bool> stopping{false};

  OutputStream output{kOutputQueueCapacity};
  base::Channel<base::Error> done{kDoneQueueCapacity};

  // Everything below is used on the strand only.
  base::Loop::Strand strand;
  boost::asio::posix::stream_descriptor masterIo;
  // The shell's process descriptor, readable once it has ended; closed when
  // the kernel has none, and SIGCHLD tells instead.
  boost::asio::posix::stream_descriptor processIo;
  std::unique_ptr<boost::asio::signal_set> childSignals;
  boost::asio::steady_timer drainTimer;
  boost::asio::steady_timer hangupTimer;

  std::vector<char> buf = std::vector<char>(kReadBufferSize);
  utf8ChunkDecoder decoder;
  ansiWindowResizeFilter filter;
  OutputChunk pending;          // read but not yet taken into the output queue
  uint64_t roomWait = 0;        // the queue's waiter for room, while waitingRoom
  size_t drained = 0;           // bytes read since stopping was raised
  bool deliver = true;          // cleared when the session handle has gone
  bool reading = false;         // a read of the terminal is outstanding
  bool awaitingRoom = false;    // the input writer waits for the terminal to take more
  bool waitingRoom = false;
  bool endingOutput = false;    // the output has ended; what is pending is the last chunk
  bool outputEnded = false;     // the queue is closed and the terminal released
  bool shellEnded = false;
  bool released = false;
};

// Hangs up the shell's process group and, when it differs, the terminal's
// foreground group. Called under mu while the shell is not reaped yet.
void signalGroups(const State& st, pid_t foreground, int sig) {
  ::kill(-st.pid, sig);
  if (foreground > 0 && foreground != st.pid) ::kill(-foreground, sig);
}

void readMore(const std::shared_ptr<State>& st);
void pump(const std::shared_ptr<State>& st);

void raiseStop(const std::shared_ptr<State>& st) {
  if (st->stopping.exchange(true)) return;
  st->input->Fail(ErrClosed);
  // A read waiting for output that may never come gives way to the drain.
  ErrorCode ignored;
  if (st->reading || st->awaitingRoom) st->masterIo.cancel(ignored);
}

// Once both the output and the shell have ended.
void releaseIfFinished(const std::shared_ptr<State>& st) {
  if (!st->outputEnded || !st->shellEnded || st->released) return;
  st->released = true;
  ErrorCode ignored;
  st->drainTimer.cancel(ignored);
  st->processIo.close(ignored);
  if (st->childSignals) st->childSignals->cancel(ignored);
  liveSessions.fetch_sub(1);
  st->place.Release();
}

void finishOutput(const std::shared_ptr<State>& st) {
  st->input->Fail(ErrClosed);
  {
    std::unique_lock<std::shared_mutex> lock(st->fdLife);
    ErrorCode ignored;
    st->masterIo.close(ignored);
    st->master = -1;
  }
  st->output.Close();
  st->outputEnded = true;
  releaseIfFinished(st);
}

// The terminal's output has ended (or is no longer taken): what the decoder
// and the filter hold back goes out as the last chunk.
void endOutput(const std::shared_ptr<State>& st, const base::Error& err, bool stoppedHere) {
  if (!stoppedHere && st->deliver && err) base::Logf("pty output closed err=%s", err.Message().c_str());
  std::string tail = st->filter.Filter(st->decoder.Flush());
  tail += st->filter.Flush();
  st->endingOutput = true;
  if (!tail.empty()) st->pending = std::make_shared<const std::string>(std::move(tail));
  pump(st);
}

void took(const std::shared_ptr<State>& st, size_t n) {
  if (st->stopping.load(std::memory_order_acquire)) st->drained += n;
  std::string text = st->filter.Filter(st->decoder.Decode(std::string_view(st->buf.data(), n)));
  if (!text.empty()) st->pending = std::make_shared<const std::string>(std::move(text));
  pump(st);
}

// Hands the pending chunk to the queue; when it is full, reading stops until
// the reader makes room, so the shell blocks on its own writes as on a real
// terminal, while no loop thread waits.
void pump(const std::shared_ptr<State>& st) {
  if (st->pending && !st->deliver) st->pending.reset();
  if (st->pending) {
    switch (st->output.TrySendKeep(st->pending)) {
      case base::SendStatus::kSent:
        st->pending.reset();
        break;
      case base::SendStatus::kClosed:
        st->deliver = false;
        st->pending.reset();
        break;
      case base::SendStatus::kFull:
        st->waitingRoom = true;
        st->roomWait = st->output.WhenWritable([st] {
          boost::asio::post(st->strand, [st] {
            if (!st->waitingRoom) return;  // withdrawn meanwhile
            st->waitingRoom = false;
            st->roomWait = 0;
            pump(st);
          });
        });
        return;
    }
  }
  if (st->endingOutput) {
    finishOutput(st);
  } else if (st->stopping.load(std::memory_order_acquire)) {
    // Drain reads complete at once: go round the loop rather than recurse.
    boost::asio::post(st->strand, [st] { readMore(st); });
  } else {
    readMore(st);
  }
}

// Once told to stop, take what the terminal buffers but not what a process
// that still holds it keeps writing.
void drainOnce(const std::shared_ptr<State>& st) {
  if (st->drained > kMaxDrainBytes) {
    endOutput(st, base::Error(), true);
    return;
  }
  ssize_t n = ::read(st->master, st->buf.data(), st->buf.size());
  if (n > 0) {
    took(st, static_cast<size_t>(n));
    return;
  }
  const int err = n == 0 ? 0 : errno;
  if (err == EINTR) {
    boost::asio::post(st->strand, [st] { readMore(st); });
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    endOutput(st, base::Error(), true);  // everything the terminal held has been taken
  } else {
    endOutput(st, err == 0 || err == EIO ? base::Error() : errnoError(std::string("read ") + kMasterName, err), false);
  }
}

void readMore(const std::shared_ptr<State>& st) {
  if (!st->deliver) {
    endOutput(st, base::Error(), false);
    return;
  }
  if (st->stopping.load(std::memory_order_acquire)) {
    drainOnce(st);
    return;
  }
  st->reading = true;
  st->masterIo.async_read_some(boost::asio::buffer(st->buf), [st](const ErrorCode& ec, size_t n) {
    st->reading = false;
    if (n > 0) {
      took(st, n);
    } else if (ec == boost::asio::error::operation_aborted) {
      readMore(st);  // stopping or abandoned: readMore sees which
    } else if (ec == boost::asio::error::eof || (ec.category() == boost::system::system_category() && ec.value() == EIO)) {
      // EIO: every holder of the terminal's other side is gone. That is how
      // every shell's output ends, not a failure worth a line.
      endOutput(st, base::Error(), false);
    } else {
      const std::string op = std::string("read ") + kMasterName;
      endOutput(st,
                ec.category() == boost::system::system_category() ? errnoError(op, ec.value())
                                                                  : base::NewError(op + ": " + ec.message()),
                false);
    }
  });
}

// The session handle has gone: nobody reads the output any more.
void abandon(const std::shared_ptr<State>& st) {
  st->deliver = false;
  if (st->waitingRoom && st->output.CancelWait(st->roomWait)) {
    st->waitingRoom = false;
    pump(st);
  } else if (st->reading) {
    ErrorCode ignored;
    st->masterIo.cancel(ignored);
  }
}

void shellEnded(const std::shared_ptr<State>& st, base::Error waitErr) {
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
      r = ::waitpid(st->pid, &status, 0);  // it has ended: this does not block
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
  st->shellEnded = true;

  // The shell's last output is in the terminal already; the reader takes it
  // and normally sees the terminal's end right after. Another process may
  // still hold the terminal open, so that end is waited for only so long.
  if (!st->outputEnded) {
    st->drainTimer.expires_after(kDrainGrace);
    st->drainTimer.async_wait([st](const ErrorCode&) {
      if (!st->outputEnded) raiseStop(st);
    });
  }
  releaseIfFinished(st);
}

// Whether the shell has ended, without reaping it, so the group id stays ours
// while the last signals go out. An error when it cannot be waited for.
bool shellHasEnded(const State& st, base::Error& err) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == st.pid;
    if (errno == EINTR) continue;
    err = errnoError("wait", errno);
    return true;
  }
}

void watchShell(const std::shared_ptr<State>& st) {
  if (st->processIo.is_open()) {
    st->processIo.async_wait(boost::asio::posix::stream_descriptor::wait_read, [st](const ErrorCode& ec) {
      shellEnded(st, ec ? base::NewError("wait: " + ec.message()) : base::Error());
    });
    return;
  }
  // Without process descriptors: every SIGCHLD of the agent, then a look at
  // this shell. The signal is caught from before the first look, so an end
  // between the look and the wait is not missed.
  base::Error err;
  if (shellHasEnded(*st, err)) {
    shellEnded(st, err);
    return;
  }
  st->childSignals->async_wait([st](const ErrorCode& ec, int) {
    if (ec == boost::asio::error::operation_aborted) return;
    watchShell(st);
  });
}

// Writes what the terminal takes without waiting. 0 when all of `data` is
// in, EAGAIN when the terminal is full, else the write's error.
int writeAvailable(int fd, std::string_view data, size_t& written) {
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return EAGAIN;
    return n == 0 ? EIO : err;
  }
  return 0;
}

// Input goes in as received: the terminal's line discipline already turns a
// carriage return into the newline the shell reads, so the console's CR to
// CR LF rewrite would hand the shell an extra empty line here.
base::Result<size_t> writeNow(State& st, std::string_view data) {
  size_t written = 0;
  base::Error err;
  {
    std::shared_lock<std::shared_mutex> fds(st.fdLife);
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.closed) return ErrClosed;
    }
    if (st.master < 0) return ErrClosed;
    const int e = writeAvailable(st.master, data, written);
    if (e != 0 && e != EAGAIN) err = errnoError(std::string("write ") + kMasterName, e);
  }
  if (base::DebugLogsEnabled() && (err || written > 0)) {
    base::Debugf("pty input write bytes=%zu err=%s", written, err ? err.Message().c_str() : "<nil>");
  }
  if (err) return err;
  return written;
}

// Every holder of the terminal's other side has gone: the input can never be
// read. The terminal reports that as a hang-up, never as room, so waiting for
// room would wake at once, find it full again, and spin.
bool inputHungUp(State& st) {
  std::shared_lock<std::shared_mutex> fds(st.fdLife);
  if (st.master < 0) return true;
  pollfd p{st.master, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0;
}

// The input writer, on the strand: writes queued input while the terminal
// takes it, then waits for room on the loop.
void writeInput(const std::shared_ptr<State>& st) {
  for (;;) {
    std::optional<InputQueue::Pending> front = st->input->Front();
    if (!front) return;
    base::Result<size_t> n = writeNow(*st, front->Text());
    if (!n.ok()) {
      st->input->Fail(n.error());
      return;
    }
    if (*n > 0) {
      if (!st->input->Consume(*n)) return;
      continue;
    }
    if (inputHungUp(*st)) {
      st->input->Fail(ErrClosed);
      return;
    }
    st->awaitingRoom = true;
    st->masterIo.async_wait(boost::asio::posix::stream_descriptor::wait_write, [st](const ErrorCode& ec) {
      st->awaitingRoom = false;
      if (ec && ec != boost::asio::error::operation_aborted) {
        st->input->Fail(base::NewError(std::string("wait ") + kMasterName + ": " + ec.message()));
        return;
      }
      // Also after a cancel: the queue says whether anything is left to write.
      writeInput(st);
    });
    return;
  }
}

class PosixSession final : public Session {
 public:
  explicit PosixSession(std::shared_ptr<State> st) : st_(std::move(st)) {}

  ~PosixSession() override {
    // No shell outlives its session handle.
    (void)Close();
    std::shared_ptr<State> st = st_;
    boost::asio::post(st->strand, [st] { abandon(st); });
  }

  base::Error Write(std::string_view data) override {
    return st_->input->PushAndWait(data, [st = st_.get()](std::string_view d) { return writeNow(*st, d); });
  }

  boost::asio::awaitable<base::Error> WriteInput(std::string_view data, base::Signal abort) override {
    // The queue lives as long as this call: the state is held through it.
    std::shared_ptr<State> st = st_;
    co_return co_await st->input->Push(
        data, [raw = st.get()](std::string_view d) { return writeNow(*raw, d); }, std::move(abort));
  }

  OutputStream Output() override { return st_->output; }
  const base::Loop::Strand* OutputStrand() const override { return &st_->strand; }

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
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->closed) return ErrClosed;
      st_->closed = true;
      signalGroups(*st_, foreground, SIGHUP);
      signalGroups(*st_, foreground, SIGCONT);  // a stopped job must run to see the hang-up
    }
    // Input the shell has not read yet goes nowhere now. Not under mu: a
    // sender writes under the queue's lock and then takes mu.
    st_->input->Fail(ErrClosed);
    // Whatever ignores the hang-up is killed after the grace. The ids stay
    // safe to use: the shell's group is pinned until the shell is reaped or
    // while any member lives, and process ids are handed out cyclically, so
    // an emptied group's id is not taken again within the grace.
    std::shared_ptr<State> st = st_;
    boost::asio::post(st->strand, [st, foreground] {
      st->hangupTimer.expires_after(kHangupGrace);
      // The handler keeps the state, and with it the timer, until the grace
      // has passed: a timer that went away would run it at once.
      st->hangupTimer.async_wait([st, foreground](const ErrorCode&) {
        const pid_t shellGroup = st->pid;
        ::kill(-shellGroup, SIGKILL);
        if (foreground > 0 && foreground != shellGroup) ::kill(-foreground, SIGKILL);
      });
    });
    return base::Error();
  }

 private:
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
  // Taken before anything is made, so a refused start costs nothing; every
  // failure below gives it back with the local.
  ShellPlace place;
  if (base::Error err = place.Take()) return err;
  if (cfg.Prepare) {
    if (base::Error err = cfg.Prepare()) return err;
  }
  const std::string shell = posixShell(cfg);
  base::Result<std::string> path = lookPath(shell);
  if (!path.ok()) return path.error();
  ExecPlan plan = makeExecPlan(*path, shell, cfg.Args);

  int master = -1, slave = -1, errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    closeFd(master);
    closeFd(slave);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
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
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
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
  st->place = std::move(place);
  st->master = master;
  master = -1;  // owned by the state now
  std::weak_ptr<State> weak = st;
  st->input = std::make_unique<InputQueue>(kInputQueueBytes, [weak] {
    if (std::shared_ptr<State> held = weak.lock()) {
      boost::asio::post(held->strand, [held] { writeInput(held); });
    }
  });

  // The shell is watched through its process descriptor, or else through
  // SIGCHLD; the terminal is read on the loop.
  ErrorCode ec;
#ifdef SYS_pidfd_open
  const int pidfd = useProcessDescriptors.load() ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
#else
  const int pidfd = -1;
#endif
  if (pidfd >= 0) {
    st->processIo.assign(pidfd, ec);
    if (ec) ::close(pidfd);
  }
  if (!st->processIo.is_open()) {
    st->childSignals = std::make_unique<boost::asio::signal_set>(st->strand);
    st->childSignals->add(SIGCHLD, ec);
    // Asio installs its handler without SA_RESTART: a shell's end would then
    // break blocking calls of unrelated threads with EINTR.
    struct sigaction sa {};
    if (!ec && ::sigaction(SIGCHLD, nullptr, &sa) == 0 && (sa.sa_flags & SA_RESTART) == 0) {
      sa.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
      (void)::sigaction(SIGCHLD, &sa, nullptr);
    }
  }
  if (!ec) st->masterIo.assign(st->master, ec);
  if (ec) {
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->closed = true;
      ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ErrorCode ignored;
    st->processIo.close(ignored);
    closeFd(st->master);
    return base::NewError("watch shell: " + ec.message());
  }
  liveSessions.fetch_add(1);
  boost::asio::post(st->strand, [st] {
    readMore(st);
    watchShell(st);
  });
  return std::shared_ptr<Session>(std::make_shared<PosixSession>(st));
}

void setProcessDescriptorsEnabled(bool on) { useProcessDescriptors.store(on); }

size_t sessionsHoldingDescriptors() { return liveSessions.load(); }

base::Result<std::shared_ptr<Session>> Start(const Config& cfg) { return startPosixSession(cfg); }

#endif  // !_WIN32

}  // namespace pty
