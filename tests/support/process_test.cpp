#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/tempdir.hpp"

using namespace std::chrono_literals;
using support::Process;
using support::ProcessOptions;
using support::Stream;

namespace {

// True when `pid` has ended: no such process, or a zombie that nobody reaped
// (orphans are reparented to whatever init the container runs).
bool gone(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() &&
        (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return true;
    }
    // SIGKILL is delivered asynchronously; look again shortly.
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::unique_ptr<Process> startShell(const std::string& script, ProcessOptions options = {}) {
  options.argv = {"/bin/sh", "-c", script};
  std::string error;
  auto p = Process::Start(options, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

TEST(Process, SeparatesStreamsAndReportsExitCode) {
  // The last line has no line break; it must still be delivered.
  auto p = startShell("echo out1; echo err1 >&2; printf 'out2\\r\\nout3'; exit 7");
  ASSERT_TRUE(p);
  auto status = p->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(p->Lines(Stream::Stdout), (std::vector<std::string>{"out1", "out2", "out3"}));
  EXPECT_EQ(p->Lines(Stream::Stderr), (std::vector<std::string>{"err1"}));
  EXPECT_EQ(p->Lines().size(), 4u);
}

TEST(Process, WaitForLineFindsEarlierAndLaterLines) {
  ProcessOptions options;
  options.pipeStdin = true;
  auto p = startShell("echo ready; read x; echo \"got $x\"; read y || echo eof", options);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitForLine("ready", 10s).value_or(""), "ready");
  // A line printed before the wait began still counts.
  EXPECT_TRUE(p->WaitForLine("read", 10s, Stream::Stdout));
  ASSERT_TRUE(p->WriteStdin("hello\n"));
  auto line = p->WaitForLineMatching(std::regex("^got (\\w+)$"), 10s);
  EXPECT_EQ(line.value_or(""), "got hello");
  // Wrong stream: the line exists on stdout only.
  EXPECT_FALSE(p->WaitForLine("got hello", 200ms, Stream::Stderr));
  p->CloseStdin();
  auto status = p->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

TEST(Process, WaitForLineGivesUpWhenOutputEnds) {
  auto p = startShell("echo only");
  ASSERT_TRUE(p);
  // The child ends without printing it: the wait returns at the end of the
  // output, long before this deadline (which outlasts the test's time limit).
  EXPECT_FALSE(p->WaitForLine("never", 10min));
}

TEST(Process, EnvironmentIsAddedAndRemoved) {
  ::setenv("SUPPORT_PROCESS_TEST_REMOVED", "present", 1);
  ProcessOptions options;
  options.setEnv = {{"SUPPORT_PROCESS_TEST_ADDED", "a b"}};
  options.unsetEnv = {"SUPPORT_PROCESS_TEST_REMOVED"};
  auto p = startShell("echo \"added=$SUPPORT_PROCESS_TEST_ADDED removed=${SUPPORT_PROCESS_TEST_REMOVED-unset}\"",
                      options);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(10s));
  EXPECT_EQ(p->Output(Stream::Stdout), "added=a b removed=unset");
  ::unsetenv("SUPPORT_PROCESS_TEST_REMOVED");
}

TEST(Process, SignalAndKillReachTheWholeGroup) {
  support::TempDir dir("process-test");
  ASSERT_FALSE(dir.Path().empty());
  // A grandchild in the same group that would outlive its parent.
  auto p = startShell("sleep 300 & echo $! > " + dir.File("grandchild") + "; echo started; wait");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("started", 10s));
  EXPECT_TRUE(p->Running());
  p->Kill();
  auto status = p->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(p->Running());
  EXPECT_FALSE(p->Signal(SIGTERM));  // nothing left to signal

  std::ifstream pidFile(dir.File("grandchild"));
  pid_t grandchild = 0;
  ASSERT_TRUE(pidFile >> grandchild);
  EXPECT_TRUE(gone(grandchild));
}

TEST(Process, SignalIsDeliveredToTheChild) {
  auto p = startShell("trap 'echo caught; exit 3' TERM; echo armed; while :; do sleep 0.1; done");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("armed", 10s));
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto status = p->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_TRUE(p->WaitForLine("caught", 1s));
}

TEST(Process, StartFailsForMissingProgram) {
  std::string error;
  ProcessOptions options;
  options.argv = {"/nonexistent/program"};
  auto p = Process::Start(options, &error);
  EXPECT_FALSE(p);
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
}

TEST(Process, DestructorEndsARunningChild) {
  support::TempDir dir("process-test");
  auto p = startShell("echo $$ > " + dir.File("pid") + "; echo up; exec sleep 300");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("up", 10s));
  pid_t pid = p->Pid();
  p.reset();
  // Reaped: the pid no longer names our child.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
