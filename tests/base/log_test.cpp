#include "internal/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Redirects fd 2 into a pipe that a reader thread drains, so writers never block
// on a full pipe and lines larger than the pipe's atomic size can split.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrCapture() { Stop(); }

  // Restores fd 2 and returns everything written meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);  // drops the last write end: the reader sees EOF
      close(saved_);
      saved_ = -1;
      reader_.join();
      close(readFd_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::string text_;
};

struct ChildResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string output;  // its stdout and stderr
};

// Runs `fn` in a forked child whose stdout and stderr go to a pipe.
ChildResult RunInChild(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    fn();
    std::fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kLinePrefix(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) )");

// The prefix the logger should write at Unix time `t`, in the zone set up below.
std::string expectedPrefix(std::time_t t) {
  std::tm tm{};
  t += 5 * 3600 + 30 * 60;  // the test zone is UTC+05:30
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

class LogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A zone away from UTC shows that the prefix is local time.
    setenv("TZ", "TEST-05:30", 1);
    tzset();
  }
  void TearDown() override {
    base::SetLogSinkForTest(nullptr);
    unsetenv("AGENT_WEBRTC_DEBUG_LOGS");
  }
};

TEST_F(LogTest, LineHasLocalTimePrefixAndEndsOnce) {
  StderrCapture cap;
  std::time_t before = std::time(nullptr);
  base::LogLine("agent started version=0.1.0");
  base::Logf("attempt=%d retry_in=%s", 3, "4s");
  base::LogLine("already terminated\n");
  base::LogLine("");
  std::time_t after = std::time(nullptr);
  std::string out = cap.Stop();

  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  const char* messages[] = {"agent started version=0.1.0", "attempt=3 retry_in=4s", "already terminated", ""};
  for (size_t i = 0; i < lines.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kLinePrefix)) << lines[i];
    std::string stamp = m[1];
    // The stamp lies between the clock readings around the calls.
    EXPECT_GE(stamp, expectedPrefix(before)) << lines[i];
    EXPECT_LE(stamp, expectedPrefix(after)) << lines[i];
    EXPECT_EQ(lines[i].substr(m.length(0)), messages[i]);
  }
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << "a message ending in a newline gets no second one";
}

TEST_F(LogTest, PrefixMatchesTheLocalClock) {
  std::time_t before = std::time(nullptr);
  std::string prefix = base::LogTimePrefix();
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(prefix.size(), 20u) << prefix;
  EXPECT_EQ(prefix.back(), ' ');
  prefix.pop_back();
  EXPECT_GE(prefix, expectedPrefix(before));
  EXPECT_LE(prefix, expectedPrefix(after));
}

TEST_F(LogTest, FormatsLongMessagesWhole) {
  std::string big(70000, 'x');
  big[0] = '<';
  big.back() = '>';
  StderrCapture cap;
  base::Logf("big=%s end=%d", big.c_str(), 7);
  std::string out = cap.Stop();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kLinePrefix));
  EXPECT_EQ(out.substr(m.length(0)), "big=" + big + " end=7\n");
  EXPECT_EQ(base::Sprintf("%s-%05.1f-%x", big.c_str(), 2.25, 255), big + "-002.2-ff");
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 100;
  // Lines longer than the pipe's atomic write size (4096 bytes) would split
  // without the logger's lock.
  auto payload = [](int t, int i) { return std::string(3000 + 97 * ((t * 31 + i) % 100), static_cast<char>('a' + (t + i) % 26)); };

  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLinesPerThread; i++) {
        if (i % 2) base::Logf("thread=%d line=%d data=%s", t, i, payload(t, i).c_str());
        else base::LogLine("thread=" + std::to_string(t) + " line=" + std::to_string(i) + " data=" + payload(t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = cap.Stop();

  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  std::set<std::pair<int, int>> seen;
  std::vector<int> lastLine(kThreads, -1);
  for (const auto& line : lines) {
    // The lines are long; a hand parse keeps this fast under the sanitizers.
    std::string head = line.substr(0, 20);
    ASSERT_TRUE(std::regex_match(head, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << line.substr(0, 80);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "thread=%d line=%d data=%n", &t, &i, &used), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLinesPerThread) << line.substr(0, 80);
    ASSERT_GT(used, 0);
    ASSERT_TRUE(line.compare(20 + static_cast<size_t>(used), std::string::npos, payload(t, i)) == 0)
        << "line " << t << "/" << i << " was torn";
    EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate " << t << "/" << i;
    EXPECT_GT(i, lastLine[t]) << "a thread's lines kept their order";
    lastLine[t] = i;
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST_F(LogTest, FatalWritesTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(base::Fatal("agent bootstrap failed"), testing::ExitedWithCode(1),
              std::string("^") + stamp + "agent bootstrap failed\n$");
  EXPECT_EXIT(base::Fatalf("terminal server stopped: %s code=%d", "closed", 9), testing::ExitedWithCode(1),
              std::string("^") + stamp + "terminal server stopped: closed code=9\n$");
}

TEST_F(LogTest, FatalFlushesBufferedOutputButRunsNoExitHandlers) {
  ChildResult r = RunInChild([] {
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    std::fputs("buffered-before-fatal|", stdout);  // a pipe: fully buffered, not yet written
    base::Fatal("the end");
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output.find("exit handler ran"), std::string::npos) << r.output;
  std::regex want(R"(^buffered-before-fatal\|\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} the end\n$)");
  EXPECT_TRUE(std::regex_match(r.output, want)) << r.output;
}

TEST_F(LogTest, DebugLinesFollowTheSwitchAtEveryCall) {
  std::vector<std::string> captured;
  base::SetLogSinkForTest([&](std::string_view line) { captured.emplace_back(line); });

  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"1", true},
      {"true", true},
      {"TRUE", false},
      {"True", false},
      {" 1", false},
      {"1 ", false},
      {"true\n", false},
      {"yes", false},
      {"on", false},
      {"0", false},
      {"false", false},
      {"2", false},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("AGENT_WEBRTC_DEBUG_LOGS", c.value->c_str(), 1);
    else unsetenv("AGENT_WEBRTC_DEBUG_LOGS");
    captured.clear();
    base::Debugf("candidate=%d", 5);
    std::string name = c.value ? testing::PrintToString(*c.value) : "<unset>";
    EXPECT_EQ(base::DebugLogsEnabled(), c.on) << name;
    if (c.on) {
      ASSERT_EQ(captured.size(), 1u) << name;
      EXPECT_EQ(captured[0], "candidate=5");
    } else {
      EXPECT_TRUE(captured.empty()) << name;
    }
  }
}

// A value from a client cannot forge a line or drive the reader's terminal;
// ordinary values, non-ASCII text included, are written as they were.
TEST_F(LogTest, ControlCharactersInValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"slot:3", "slot:3"},
      {"tâche-終端-é", "tâche-終端-é"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"x\n2026/01/01 00:00:00 agent shutdown signal=SIGTERM", "x\\n2026/01/01 00:00:00 agent shutdown signal=SIGTERM"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
      {"bidi \xe2\x80\xae" "txt.exe", "bidi \\u202etxt.exe"},
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},
      {"bad \xff\xfe utf8", "bad \\xff\\xfe utf8"},
  };
  std::vector<std::string> captured;
  base::SetLogSinkForTest([&](std::string_view line) { captured.emplace_back(line); });
  for (const Case& c : cases) base::LogLine("terminal bridge started task_id=" + c.value);
  base::LogLine("ends with its own line feed\n");
  base::SetLogSinkForTest(nullptr);
  ASSERT_EQ(captured.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(captured[i], "terminal bridge started task_id=" + cases[i].written) << i;
  }
  EXPECT_EQ(captured.back(), "ends with its own line feed\n");

  StderrCapture cap;
  base::Logf("terminal bridge started session_id=%s", "s1\nforged line");
  std::string out = cap.Stop();
  EXPECT_EQ(splitLines(out).size(), 1u) << out;
  EXPECT_NE(out.find("session_id=s1\\nforged line\n"), std::string::npos) << out;
}

TEST_F(LogTest, SinkReceivesMessagesWithoutPrefixUntilRestored) {
  std::mutex mu;
  std::vector<std::string> captured;
  base::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    captured.emplace_back(line);
  });
  base::LogLine("one");
  base::Logf("two=%d", 2);
  base::SetLogSinkForTest(nullptr);

  StderrCapture cap;
  base::LogLine("three");
  std::string out = cap.Stop();

  EXPECT_EQ(captured, (std::vector<std::string>{"one", "two=2"}));
  EXPECT_NE(out.find(" three\n"), std::string::npos) << out;
}

}  // namespace
