#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/deadline.hpp"

namespace support {

struct ProcessOptions {
  std::vector<std::string> argv;              // argv[0] is the program; looked up on PATH if it has no "/"
  std::map<std::string, std::string> setEnv;  // added to (or replacing in) the parent's environment
  std::vector<std::string> unsetEnv;          // removed from the inherited environment
  bool clearEnv = false;                      // start from an empty environment instead
  std::string workDir;                        // empty: the parent's
  bool pipeStdin = false;                     // else stdin is /dev/null
};

enum class Stream { Stdout, Stderr, Any };

struct OutputLine {
  Stream stream;
  std::string text;  // without the line break
};

struct ExitStatus {
  bool exited = false;  // normal exit; else killed by `signal`
  int code = 0;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
  std::string Text() const;
};

// A child process in its own process group whose stdout and stderr are read
// into line buffers. The destructor kills the group and reaps the child.
class Process {
 public:
  // Lines kept (both streams together); older lines are forgotten beyond this
  // so a chatty child cannot grow the test's memory without bound.
  static constexpr size_t kMaxLines = 200000;
  // Longest line kept whole; a longer one is split so that one endless line
  // cannot grow the buffer without bound.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  static std::unique_ptr<Process> Start(const ProcessOptions& options, std::string* error = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until a line containing `needle` (or matching `pattern`) has been
  // printed on `stream`, looking at every line kept so far; returns that line.
  std::optional<std::string> WaitForLine(std::string_view needle, Deadline deadline, Stream stream = Stream::Any);
  std::optional<std::string> WaitForLineMatching(const std::regex& pattern, Deadline deadline,
                                                 Stream stream = Stream::Any);

  std::vector<OutputLine> Lines() const;
  std::vector<std::string> Lines(Stream stream) const;
  std::string Output(Stream stream = Stream::Any) const;  // the kept lines joined with "\n"

  bool WriteStdin(std::string_view data);
  void CloseStdin();

  // The exit status once the child has ended (after its output was read to
  // the end, or 2 s after the exit if something else still holds the pipes).
  std::optional<ExitStatus> Wait(Deadline deadline);
  bool Running() const;
  bool Signal(int sig);       // to the child only
  bool SignalGroup(int sig);  // to the child's whole process group
  void Kill();                // SIGKILL to the group and wait for the child's end

 private:
  Process() = default;
  void readLoop(int outFd, int errFd);
  void waitLoop();
  void appendLocked(Stream stream, std::string line);
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match, Deadline deadline,
                                     Stream stream);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int wakeWrite_ = -1;  // closing it stops the reader after a final drain
  int wakeRead_ = -1;
  std::thread reader_;
  std::thread waiter_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<OutputLine> lines_;
  uint64_t droppedLines_ = 0;  // lines forgotten at the front of lines_
  bool outputDone_ = false;
  std::optional<ExitStatus> exit_;  // set while the child is still an unreaped zombie
  bool reaped_ = false;
  std::mutex stdinMu_;  // serialises writers of stdinFd_
};

}  // namespace support
