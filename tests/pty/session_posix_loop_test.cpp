// Shells served from the shared event loop: no thread of their own, output
// held back (not dropped) while its reader lags, and every shell's end seen
// however the ends are learnt.
#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/threads.hpp"
#include "internal/pty/constants.hpp"
#include "internal/pty/session.hpp"
#include "internal/pty/session_posix.hpp"
#include "tests/pty/pty_test_util.hpp"

namespace pty {
namespace {

using namespace std::chrono_literals;
using pty_test::LogCapture;
using pty_test::OutputReader;

size_t threadsOfThisProcess() { return testsupport::ThreadsOfThisProcess(); }

std::shared_ptr<Session> startSh() {
  Config cfg;
  cfg.Shell = "/bin/sh";
  auto r = Start(cfg);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

struct Running {
  std::shared_ptr<Session> session;
  std::unique_ptr<OutputReader> out;
};

// A working shell: it has answered once.
Running startAnswering() {
  Running r{startSh(), nullptr};
  if (!r.session) return r;
  r.out = std::make_unique<OutputReader>(r.session->Output());
  EXPECT_FALSE(r.session->Write("echo up''now\r"));
  EXPECT_TRUE(r.out->WaitFor("upnow")) << r.out->Text();
  return r;
}

// More shells take no more threads: the first one starts the shared loop,
// the others only add work to it.
TEST(PosixSessionLoop, ThreadsDoNotGrowWithShells) {
  std::vector<Running> shells;
  shells.push_back(startAnswering());
  ASSERT_NE(shells.back().session, nullptr);
  const size_t withOne = threadsOfThisProcess();
  for (int i = 0; i < 7; i++) {
    shells.push_back(startAnswering());
    ASSERT_NE(shells.back().session, nullptr);
  }
  EXPECT_EQ(threadsOfThisProcess(), withOne);
  for (Running& r : shells) {
    EXPECT_FALSE(r.session->Write("exit\r"));
    EXPECT_TRUE(r.out->ReadToEnd());
    EXPECT_FALSE(r.session->Wait());
  }
  EXPECT_TRUE(pty_test::waitSessionsFinished());
}

// A reader that stops reading holds the shell back: the queue fills to its
// bound and stays there while the shell, blocked on its own writes, is still
// running; once read again every line arrives, none lost.
TEST(PosixSessionLoop, LaggingReaderHoldsTheShellBackWithoutLoss) {
  constexpr int kLines = 300000;  // about 2 MB: far more than the queue and the terminal hold
  auto s = startSh();
  ASSERT_NE(s, nullptr);
  OutputStream raw = s->Output();
  OutputReader out(raw);
  ASSERT_FALSE(s->Write("echo PID=$$; seq 1 " + std::to_string(kLines) + "; echo EN''D\r"));
  std::optional<std::string> pid = out.WaitForMatch("PID=([0-9]+)");
  ASSERT_TRUE(pid);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  base::Signal never;
  while (raw.Size() < kOutputQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    base::SleepFor(10ms, never);
  }
  ASSERT_EQ(raw.Size(), kOutputQueueCapacity) << "the queue never filled";
  EXPECT_FALSE(pty_test::processEnded(static_cast<pid_t>(std::stol(*pid))));
  EXPECT_EQ(raw.Size(), kOutputQueueCapacity);

  ASSERT_TRUE(out.WaitFor("END", 60s));
  const std::string& text = out.Text();
  size_t at = text.find("\r\n1\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 2;
  for (int want = 1; want <= kLines; want++) {
    const std::string line = std::to_string(want) + "\r\n";
    ASSERT_EQ(text.compare(at, line.size(), line), 0) << "line " << want << " missing or torn";
    at += line.size();
  }
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(out.ReadToEnd());
}

// Several shells ending at once, in the reverse of their start order: each
// end is seen and reported with its own exit code, whether it is learnt from
// the shell's process descriptor or from SIGCHLD (one signal can stand for
// several ends).
TEST(PosixSessionLoop, EveryShellsEndIsSeen) {
  for (bool processDescriptors : {true, false}) {
    SCOPED_TRACE(processDescriptors ? "process descriptors" : "SIGCHLD");
    setProcessDescriptorsEnabled(processDescriptors);
    std::vector<Running> shells;
    for (int i = 0; i < 5; i++) shells.push_back(startAnswering());
    setProcessDescriptorsEnabled(true);
    LogCapture logs;
    for (size_t i = shells.size(); i-- > 0;) {
      ASSERT_NE(shells[i].session, nullptr);
      EXPECT_FALSE(shells[i].session->Write("exit " + std::to_string(10 + i) + "\r"));
    }
    for (size_t i = 0; i < shells.size(); i++) {
      EXPECT_TRUE(shells[i].out->ReadToEnd()) << "shell " << i;
      ASSERT_TRUE(logs.WaitFor("pty process exited exit_code=" + std::to_string(10 + i))) << "shell " << i;
      EXPECT_FALSE(shells[i].session->Wait());
      EXPECT_TRUE(shells[i].session->Write("x").Is(ErrClosed));
    }
    EXPECT_TRUE(pty_test::waitSessionsFinished());
  }
}

// Input written without waiting: a shell that reads its input takes a
// keystroke whole; one that stops reading fills the terminal, and then only a
// part goes in while the call returns at once. While a Write waits for room,
// nothing is taken this way, so input never overtakes input; the rest,
// written in order afterwards, arrives after what went in first.
TEST(PosixSessionLoop, WriteSomeTakesWhatFitsAndNeverWaits) {
  Running r = startAnswering();
  ASSERT_NE(r.session, nullptr);
  const std::string keystrokes = "echo a''b\r";
  base::Result<size_t> key = r.session->WriteSome(keystrokes);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(*key, keystrokes.size());
  EXPECT_TRUE(r.out->WaitFor("ab\r\n"));

  // The shell reads nothing more until the sleep ends, and the terminal
  // neither echoes nor waits for a line: input piles up in the terminal.
  ASSERT_FALSE(r.session->Write("stty -echo -icanon; echo READY; sleep 30; echo GOT\r"));
  ASSERT_TRUE(r.out->WaitFor("READY"));
  const std::string flood(256 * 1024, 'x');
  base::Result<size_t> some = r.session->WriteSome(flood);
  ASSERT_TRUE(some.ok()) << some.error().Message();
  EXPECT_LT(*some, flood.size());

  // A Write waiting for room holds the input's order: nothing slips past it.
  base::Signal writeDone;
  base::Error writeErr;
  std::thread writer([&] {
    writeErr = r.session->Write(flood);
    writeDone.Raise();
  });
  base::Signal never;
  base::SleepFor(200ms, never);  // let the writer reach its wait; no result depends on it
  base::Result<size_t> behind = r.session->WriteSome("y");
  ASSERT_TRUE(behind.ok());
  EXPECT_EQ(*behind, 0u);

  EXPECT_FALSE(r.session->Close());
  EXPECT_TRUE(writeDone.WaitFor(20s));
  writer.join();
  EXPECT_TRUE(writeErr.Is(ErrClosed)) << writeErr.Message();
  base::Result<size_t> closed = r.session->WriteSome("z");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrClosed));
  EXPECT_TRUE(r.out->ReadToEnd());
}

// A session handle dropped while its reader lags: the shell ends and the
// session lets go of everything, though nobody ever reads the queue again.
TEST(PosixSessionLoop, DroppedHandleOfAStalledSessionReleasesEverything) {
  ASSERT_TRUE(pty_test::waitSessionsFinished());
  const size_t fds = pty_test::countOpenFds();
  OutputStream raw(1);
  pid_t pid = -1;
  {
    auto s = startSh();
    ASSERT_NE(s, nullptr);
    raw = s->Output();
    OutputReader out(raw);
    ASSERT_FALSE(s->Write("echo PID=$$; while :; do echo flood; done\r"));
    std::optional<std::string> p = out.WaitForMatch("PID=([0-9]+)");
    ASSERT_TRUE(p);
    pid = static_cast<pid_t>(std::stol(*p));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    base::Signal never;
    while (raw.Size() < kOutputQueueCapacity && std::chrono::steady_clock::now() < deadline) {
      base::SleepFor(10ms, never);
    }
    ASSERT_EQ(raw.Size(), kOutputQueueCapacity);
  }
  EXPECT_TRUE(pty_test::waitProcessEnded(pid));
  EXPECT_TRUE(pty_test::waitSessionsFinished());
  EXPECT_EQ(pty_test::countOpenFds(), fds);
}

}  // namespace
}  // namespace pty
