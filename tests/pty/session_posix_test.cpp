#include "internal/pty/session_posix.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/utf8.hpp"
#include "internal/pty/look_path.hpp"
#include "internal/pty/session.hpp"
#include "tests/pty/env_guard.hpp"
#include "tests/pty/pty_test_util.hpp"

namespace pty {
namespace {

using namespace std::chrono_literals;
using pty_test::countChildren;
using pty_test::countOpenFds;
using pty_test::EnvGuard;
using pty_test::LogCapture;
using pty_test::OutputReader;
using pty_test::waitProcessEnded;
using ::testing::HasSubstr;

struct ShellKind {
  std::string name;
  Config cfg;
  // Off: the shell's end is learnt through SIGCHLD, as on kernels without
  // process descriptors.
  bool processDescriptors = true;
};

void PrintTo(const ShellKind& k, std::ostream* os) { *os << k.name; }

std::vector<ShellKind> shells() {
  Config sh;
  sh.Shell = "/bin/sh";
  Config bash;
  bash.Shell = "bash";
  bash.Args = {"--norc", "--noprofile"};
  return {{"sh", sh}, {"bash", bash}, {"sh_sigchld", sh, false}, {"bash_sigchld", bash, false}};
}

std::shared_ptr<Session> mustStart(const Config& cfg) {
  auto r = Start(cfg);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

pid_t pidFrom(const std::optional<std::string>& s) { return s ? static_cast<pid_t>(std::stol(*s)) : -1; }

class RealShell : public ::testing::TestWithParam<ShellKind> {
 protected:
  void SetUp() override {
    setProcessDescriptorsEnabled(GetParam().processDescriptors);
    s_ = mustStart(GetParam().cfg);
    setProcessDescriptorsEnabled(true);
    ASSERT_NE(s_, nullptr);
    out_ = std::make_unique<OutputReader>(s_->Output());
  }
  void TearDown() override {
    if (!s_) return;
    (void)s_->Close();
    EXPECT_TRUE(out_->ReadToEnd()) << "output never closed";
    EXPECT_FALSE(s_->Wait());
  }
  std::shared_ptr<Session> s_;
  std::unique_ptr<OutputReader> out_;
};

TEST_P(RealShell, EchoRoundTrip) {
  // The quotes keep the typed-in echo from matching what the shell prints.
  ASSERT_FALSE(s_->Write("echo round'trip'-ok\r"));
  EXPECT_TRUE(out_->WaitFor("roundtrip-ok")) << out_->Text();
  ASSERT_FALSE(s_->Write("echo T=$TERM\r"));
  EXPECT_TRUE(out_->WaitFor("T=xterm-256color")) << out_->Text();
}

TEST_P(RealShell, CharacterSplitAcrossReadsArrivesWhole) {
  ASSERT_FALSE(s_->Write("printf 'x\\303'; sleep 0.3; printf '\\251-end\\n'\r"));
  ASSERT_TRUE(out_->WaitFor("x\xC3\xA9-end")) << out_->Text();
  for (const std::string& c : out_->Chunks()) {
    EXPECT_FALSE(c.empty());
    EXPECT_TRUE(base::IsValidUTF8(c)) << c;
  }
}

TEST_P(RealShell, WindowResizeRequestNeverReachesReader) {
  ASSERT_FALSE(s_->Write("printf 'A\\033[8;40;120tB\\n'; printf 'C\\033[8;4'; sleep 0.3; printf '0;12tD\\n'\r"));
  ASSERT_TRUE(out_->WaitFor("CD")) << out_->Text();
  EXPECT_THAT(out_->Text(), HasSubstr("AB"));
  EXPECT_THAT(out_->Text(), ::testing::Not(HasSubstr("\x1b[8;")));
}

TEST_P(RealShell, ResizeSeenByShell) {
  ASSERT_FALSE(s_->Write("stty size\r"));
  EXPECT_TRUE(out_->WaitFor("40 120")) << out_->Text();
  ASSERT_FALSE(s_->Resize(100, 30));
  EXPECT_FALSE(s_->Resize(0, 50));  // ignored
  EXPECT_FALSE(s_->Resize(70, -1));
  ASSERT_FALSE(s_->Write("stty size\r"));
  EXPECT_TRUE(out_->WaitFor("30 100")) << out_->Text();
}

TEST_P(RealShell, ShellExitingByItself) {
  LogCapture logs;
  ASSERT_FALSE(s_->Write("printf 'last words'; exit 3\r"));
  EXPECT_FALSE(s_->Wait());
  ASSERT_TRUE(out_->ReadToEnd());
  EXPECT_THAT(out_->Text(), HasSubstr("last words"));
  EXPECT_TRUE(logs.WaitFor("pty process exited exit_code=3"));
  EXPECT_TRUE(s_->Close().Is(ErrClosed));
  EXPECT_TRUE(s_->Write("echo\r").Is(ErrClosed));
  EXPECT_TRUE(s_->Resize(80, 24).Is(ErrClosed));
  EXPECT_FALSE(s_->Resize(0, 24));
  EXPECT_FALSE(s_->Wait());  // the result went to the first caller
}

// Everything the shell wrote before it exited reaches the reader, even when
// nobody reads until the shell is long gone.
TEST_P(RealShell, OutputWrittenBeforeExitIsDelivered) {
  ASSERT_FALSE(s_->Write("seq 1 3000; exit\r"));
  EXPECT_FALSE(s_->Wait());
  ASSERT_TRUE(out_->ReadToEnd());
  EXPECT_THAT(out_->Text(), HasSubstr("\r\n2999\r\n3000\r\n"));
}

TEST_P(RealShell, CloseTwice) {
  // Once the shell is up it handles the hang-up; before that it may still
  // hold signals back and only end with the forced kill.
  ASSERT_FALSE(s_->Write("echo rea''dy\r"));
  // Up means back at the prompt after the command: a loaded machine may
  // deliver the hang-up while bash still holds signals after running it.
  ASSERT_TRUE(out_->WaitForMatch("ready\r\n[^\n]*[#$] "));
  LogCapture logs;
  EXPECT_FALSE(s_->Close());
  EXPECT_TRUE(s_->Close().Is(ErrClosed));
  EXPECT_FALSE(s_->Wait());
  EXPECT_TRUE(out_->ReadToEnd());
  EXPECT_TRUE(logs.WaitFor("pty process exited exit_code=129"));  // hung up
  EXPECT_TRUE(s_->Write("x").Is(ErrClosed));
}

// The shell ignores the hang-up and has a job in its own process group and
// one in the terminal's foreground group: Close still ends all of them.
TEST_P(RealShell, CloseEndsShellGroupAndForegroundJob) {
  ASSERT_FALSE(s_->Write("trap '' HUP; set +m; sleep 1000 & echo BG=$!; echo PID=$$\r"));
  pid_t bg = pidFrom(out_->WaitForMatch("BG=([0-9]+)"));
  pid_t shell = pidFrom(out_->WaitForMatch("PID=([0-9]+)"));
  ASSERT_GT(bg, 0);
  ASSERT_GT(shell, 0);
  ASSERT_FALSE(s_->Write("set -m; sh -c 'echo FG=$$; exec sleep 1000'\r"));
  pid_t fg = pidFrom(out_->WaitForMatch("FG=([0-9]+)"));
  ASSERT_GT(fg, 0);

  LogCapture logs;
  EXPECT_FALSE(s_->Close());
  EXPECT_FALSE(s_->Wait());
  EXPECT_TRUE(out_->ReadToEnd());
  EXPECT_TRUE(logs.WaitFor("pty process exited exit_code=137"));  // killed after the grace
  EXPECT_TRUE(pty_test::processEnded(shell));
  EXPECT_TRUE(waitProcessEnded(bg));
  EXPECT_TRUE(waitProcessEnded(fg));
}

TEST_P(RealShell, ConcurrentWritesNeverInterleave) {
  char dir[] = "/tmp/pty-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/in";
  constexpr int kThreads = 8, kWrites = 4, kBlock = 3000;
  const int total = kThreads * kWrites * kBlock;
  ASSERT_FALSE(s_->Write("stty raw -echo; echo RE''ADY; head -c " + std::to_string(total) + " > " + file +
                         "; echo DO''NE\r"));
  ASSERT_TRUE(out_->WaitFor("READY")) << out_->Text();

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([this, t] {
      std::string block(kBlock, static_cast<char>('a' + t));
      for (int i = 0; i < kWrites; i++) EXPECT_FALSE(s_->Write(block));
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(out_->WaitFor("DONE")) << out_->Text();

  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string got = ss.str();
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  for (int off = 0; off < total; off += kBlock) {
    std::string block = got.substr(off, kBlock);
    EXPECT_EQ(block.find_first_not_of(block[0]), std::string::npos) << "block at " << off << " is mixed";
  }
  std::remove(file.c_str());
  ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Shells, RealShell, ::testing::ValuesIn(shells()),
                         [](const auto& info) { return info.param.name; });

TEST(PosixSession, DebugLineForWrites) {
  EnvGuard env;
  env.Set("AGENT_WEBRTC_DEBUG_LOGS", "1");
  Config cfg;
  cfg.Shell = "/bin/sh";
  auto s = mustStart(cfg);
  ASSERT_NE(s, nullptr);
  LogCapture logs;
  ASSERT_FALSE(s->Write("true\r"));
  EXPECT_TRUE(logs.WaitFor("pty input write bytes=5 err=<nil>"));
  EXPECT_FALSE(s->Close());
  OutputReader out(s->Output());
  EXPECT_TRUE(out.ReadToEnd());
}

TEST(PosixSession, FailedStartLeavesNothingBehind) {
  char dir[] = "/tmp/pty-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string notProgram = std::string(dir) + "/not-a-program";
  {
    std::ofstream f(notProgram, std::ios::binary);
    f << "\x7f" << "garbage that is not a program\n";
  }
  ::chmod(notProgram.c_str(), 0755);
  const std::string notExecutable = std::string(dir) + "/not-executable";
  {
    std::ofstream f(notExecutable);
    f << "#!/bin/sh\n";
  }

  struct Case {
    std::string shell;
    std::string wantText;
  } cases[] = {
      {"/nonexistent/shell", "fork/exec /nonexistent/shell: no such file or directory"},
      {"no-such-shell-for-the-test", "exec: \"no-such-shell-for-the-test\": executable file not found in $PATH"},
      {notProgram, "fork/exec " + notProgram + ": exec format error"},
      {notExecutable, "fork/exec " + notExecutable + ": permission denied"},
      {dir, "fork/exec " + std::string(dir) + ": is a directory"},
  };
  // Sessions of earlier tests release their descriptors on their own tasks.
  ASSERT_TRUE(pty_test::waitSessionsFinished());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    const size_t fds = countOpenFds(), children = countChildren();
    Config cfg;
    cfg.Shell = c.shell;
    auto r = Start(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.wantText);
    EXPECT_EQ(countOpenFds(), fds);
    EXPECT_EQ(countChildren(), children);
  }

  const size_t fds = countOpenFds(), children = countChildren();
  bool prepared = false;
  Config cfg;
  cfg.Shell = "/bin/sh";
  cfg.Prepare = [&] {
    prepared = true;
    return base::NewError("not ready");
  };
  auto r = Start(cfg);
  EXPECT_TRUE(prepared);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "not ready");
  EXPECT_EQ(countOpenFds(), fds);
  EXPECT_EQ(countChildren(), children);

  std::remove(notProgram.c_str());
  std::remove(notExecutable.c_str());
  ::rmdir(dir);
}

// A session whose shell has ended and whose handle is gone releases every descriptor.
TEST(PosixSession, EndedSessionReleasesDescriptors) {
  Config cfg;
  cfg.Shell = "/bin/sh";
  ASSERT_TRUE(pty_test::waitSessionsFinished());
  const size_t fds = countOpenFds();
  for (int i = 0; i < 3; i++) {
    auto s = mustStart(cfg);
    ASSERT_NE(s, nullptr);
    OutputReader out(s->Output());
    ASSERT_FALSE(s->Write("exit\r"));
    EXPECT_TRUE(out.ReadToEnd());
    EXPECT_FALSE(s->Wait());
  }
  EXPECT_TRUE(pty_test::waitSessionsFinished());
  EXPECT_EQ(countOpenFds(), fds);
}

TEST(PosixSession, ShellChoice) {
  EnvGuard env;
  env.Unset("TERMINAL_SHELL");
  env.Unset("SHELL");
  Config cfg;
  EXPECT_EQ(posixShell(cfg), "/bin/sh");
  env.Set("SHELL", " /bin/bash ");
  EXPECT_EQ(posixShell(cfg), "/bin/bash");
  env.Set("TERMINAL_SHELL", "  /bin/dash\t");
  EXPECT_EQ(posixShell(cfg), "/bin/dash");
  env.Set("TERMINAL_SHELL", "   ");
  EXPECT_EQ(posixShell(cfg), "/bin/bash");
  cfg.Shell = " zsh ";
  EXPECT_EQ(posixShell(cfg), " zsh ");  // verbatim
  cfg.Shell = "  ";
  EXPECT_EQ(posixShell(cfg), "/bin/bash");
}

// The shell does not outlive an agent that ends without closing anything:
// the terminal's hang-up reaches it.
TEST(PosixSession, ShellEndsWhenAgentDies) {
  for (const std::string shell : {"/bin/sh", "bash --norc --noprofile"}) {
    SCOPED_TRACE(shell);
    std::string cmd = std::string(PTY_ORPHAN_HELPER) + " " + shell;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    ASSERT_TRUE(got);
    pid_t pid = static_cast<pid_t>(std::atol(buf));
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(waitProcessEnded(pid)) << "shell " << pid << " still running";
  }
}

}  // namespace
}  // namespace pty
