#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace support {

namespace {

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool streamMatches(Stream want, Stream got) { return want == Stream::Any || want == got; }

// Writing to a child that has closed its stdin must fail with EPIPE, not end
// the test binary.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

std::unique_ptr<Process> Process::Start(const ProcessOptions& options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<Process> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  if (options.argv.empty()) return fail("process: empty argv");
  ignoreSigpipeOnce();

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, wake[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, inPipe, wake}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0 ||
      (options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    int err = errno;
    closeAll();
    return fail(errnoText("process: pipe", err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);
  if (rc != 0) {
    closeAll();
    return fail(errnoText(("process: spawn " + options.argv[0]).c_str(), rc));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdinFd_ = inPipe[1];
  p->wakeRead_ = wake[0];
  p->wakeWrite_ = wake[1];
  int outFd = outPipe[0], errFd = errPipe[0];
  p->reader_ = std::thread([raw = p.get(), outFd, errFd] { raw->readLoop(outFd, errFd); });
  p->waiter_ = std::thread([raw = p.get()] { raw->waitLoop(); });
  return p;
}

Process::~Process() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The leader is not reaped before this point, so the group id still
    // names our group and the kill reaches stragglers the child left behind.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  if (waiter_.joinable()) waiter_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return outputDone_; });
  }
  closeFd(wakeWrite_);
  if (reader_.joinable()) reader_.join();
  closeFd(wakeRead_);
  closeFd(stdinFd_);
}

void Process::waitLoop() {
  // WNOWAIT leaves the child a zombie: its pid and group id cannot be reused
  // while this object may still signal them.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      info.si_code = CLD_KILLED;
      info.si_status = SIGKILL;
      break;
    }
  }
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  std::lock_guard<std::mutex> lock(mu_);
  exit_ = st;
  changed_.notify_all();
}

void Process::appendLocked(Stream stream, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  lines_.push_back(OutputLine{stream, std::move(line)});
  if (lines_.size() > kMaxLines) {
    lines_.pop_front();
    ++droppedLines_;
  }
}

void Process::readLoop(int outFd, int errFd) {
  std::string partial[2];
  int fds[2] = {outFd, errFd};
  const Stream streams[2] = {Stream::Stdout, Stream::Stderr};
  char buf[8192];
  bool stopping = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfds[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int n = ::poll(pfds, stopping ? 2 : 3, stopping ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // after a stop request: nothing more waiting
    if (!stopping && (pfds[2].revents & (POLLIN | POLLHUP))) stopping = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (got <= 0) {
        if (!partial[i].empty()) appendLocked(streams[i], std::move(partial[i]));
        partial[i].clear();
        closeFd(fds[i]);
      } else {
        partial[i].append(buf, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t nl; (nl = partial[i].find('\n', start)) != std::string::npos; start = nl + 1) {
          appendLocked(streams[i], partial[i].substr(start, nl - start));
        }
        partial[i].erase(0, start);
        if (partial[i].size() >= kMaxLineBytes) {
          appendLocked(streams[i], std::move(partial[i]));
          partial[i].clear();
        }
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < 2; ++i) {
    if (!partial[i].empty()) appendLocked(streams[i], std::move(partial[i]));
    int fd = fds[i];
    closeFd(fd);
  }
  outputDone_ = true;
  changed_.notify_all();
}

std::optional<std::string> Process::waitFor(const std::function<bool(const std::string&)>& match,
                                            Deadline deadline, Stream stream) {
  std::unique_lock<std::mutex> lock(mu_);
  // Absolute line numbers survive old lines being dropped at the front, so
  // every line is looked at once.
  uint64_t next = droppedLines_;
  auto scan = [&]() -> std::optional<std::string> {
    if (next < droppedLines_) next = droppedLines_;
    for (size_t i = static_cast<size_t>(next - droppedLines_); i < lines_.size(); ++i) {
      if (streamMatches(stream, lines_[i].stream) && match(lines_[i].text)) return lines_[i].text;
    }
    next = droppedLines_ + lines_.size();
    return std::nullopt;
  };
  for (;;) {
    if (auto found = scan()) return found;
    if (outputDone_) return std::nullopt;
    if (changed_.wait_until(lock, deadline.At()) == std::cv_status::timeout) return scan();
  }
}

std::optional<std::string> Process::WaitForLine(std::string_view needle, Deadline deadline, Stream stream) {
  std::string want(needle);
  return waitFor([&](const std::string& line) { return line.find(want) != std::string::npos; }, deadline, stream);
}

std::optional<std::string> Process::WaitForLineMatching(const std::regex& pattern, Deadline deadline,
                                                        Stream stream) {
  return waitFor([&](const std::string& line) { return std::regex_search(line, pattern); }, deadline, stream);
}

std::vector<OutputLine> Process::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> Process::Lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (streamMatches(stream, l.stream)) out.push_back(l.text);
  }
  return out;
}

std::string Process::Output(Stream stream) const {
  std::string out;
  for (const auto& line : Lines(stream)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

bool Process::WriteStdin(std::string_view data) {
  std::lock_guard<std::mutex> lock(stdinMu_);
  if (stdinFd_ < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard<std::mutex> lock(stdinMu_);
  closeFd(stdinFd_);
}

std::optional<ExitStatus> Process::Wait(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_until(lock, deadline.At(), [this] { return exit_.has_value(); })) return std::nullopt;
  auto drainBy = std::min(deadline.At(), Deadline::Clock::now() + std::chrono::seconds(2));
  changed_.wait_until(lock, drainBy, [this] { return outputDone_; });
  return exit_;
}

bool Process::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !exit_.has_value();
}

bool Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (exit_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::SignalGroup(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return false;
  return ::kill(-pid_, sig) == 0;
}

void Process::Kill() {
  SignalGroup(SIGKILL);
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return exit_.has_value(); });
}

}  // namespace support
