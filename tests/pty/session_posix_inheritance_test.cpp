// What a shell inherits from the agent: its environment without the agent's
// secrets, default signal dispositions, and none of the agent's descriptors,
// also when the kernel refuses the one call that marks them all.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "internal/pty/session.hpp"
#include "tests/pty/env_guard.hpp"
#include "tests/pty/pty_test_util.hpp"

namespace pty {
namespace {

using pty_test::EnvGuard;
using pty_test::OutputReader;

// Runs `command` in a fresh /bin/sh and returns the first capture of `pattern`
// in its output. The pattern must not match the echoed command line itself.
std::optional<std::string> runInShell(const std::string& command, const std::string& pattern) {
  Config cfg;
  cfg.Shell = "/bin/sh";
  auto s = Start(cfg);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().Message();
    return std::nullopt;
  }
  OutputReader out((*s)->Output());
  EXPECT_FALSE((*s)->Write(command + "\r"));
  std::optional<std::string> got = out.WaitForMatch(pattern);
  (void)(*s)->Close();
  EXPECT_TRUE(out.ReadToEnd());
  (void)(*s)->Wait();
  if (!got) ADD_FAILURE() << "no match for " << pattern << " in: " << out.Text();
  return got;
}

TEST(ShellInheritance, SecretsAreRemovedAndEverythingElseKept) {
  EnvGuard env;
  env.Set("AGENT_PASSWORD", "pw-never-in-a-shell");
  env.Set("TERMINAL_LOCAL_KEY", "key-never-in-a-shell");
  env.Set("AGENT_ACCOUNT", "someone@example.invalid");
  env.Set("USER_SETTING_FOR_TEST", "kept value");
  // The quotes split the marker words, so the echoed command line cannot match.
  auto got = runInShell(
      "echo \"E\"\"NV[${AGENT_PASSWORD-unset}|${TERMINAL_LOCAL_KEY-unset}|$AGENT_ACCOUNT|$USER_SETTING_FOR_TEST]\"",
      R"(ENV\[([^\]\r\n]*)\])");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "unset|unset|someone@example.invalid|kept value");
}

TEST(ShellInheritance, IgnoredSigpipeIsNotPassedOn) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // A program the shell starts shows the dispositions it inherited.
  auto got = runInShell("grep \"^S\"\"igIgn\" /proc/self/status", R"(SigIgn:\s*([0-9a-f]+))");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(got);
  const unsigned long long ignored = std::stoull(*got, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << "SigIgn " << *got;
}

// Makes close_range fail with ENOSYS for this process and its children, as an
// old kernel or a sandbox would. Only raw system calls: it also runs in a
// child forked from this many-threaded process.
bool refuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

bool seccompAvailable() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(refuseCloseRange() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A descriptor opened without close-on-exec, as a careless library would.
// Returns its number, or -1.
int openLeakyDescriptor() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // A high number, away from anything the shell opens for itself.
  const int high = ::fcntl(fds[0], F_DUPFD, 200);
  ::close(fds[0]);
  ::close(fds[1]);
  return high;
}

std::string descriptorProbe(int fd) {
  const std::string path = "/proc/$$/fd/" + std::to_string(fd);
  return "if [ -e " + path + " ]; then echo \"F\"\"D=open\"; else echo \"F\"\"D=closed\"; fi";
}

TEST(ShellInheritance, DescriptorsStayWithTheAgent) {
  const int fd = openLeakyDescriptor();
  ASSERT_GE(fd, 0);
  auto got = runInShell(descriptorProbe(fd), R"(FD=(open|closed))");
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "closed");
}

// The same with close_range refused: the child must find another way. Runs in
// a re-executed copy of this program, since the filter cannot be lifted.
TEST(ShellInheritanceDeathTest, DescriptorsStayWithTheAgentWithoutCloseRange) {
  if (!seccompAvailable()) GTEST_SKIP() << "seccomp filters are not available here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuseCloseRange()) ::_exit(3);
        // The filter must really refuse the call, or this test proves nothing.
        if (::syscall(SYS_close_range, 1000U, 1000U, 0U) == 0 || errno != ENOSYS) ::_exit(4);
        const int fd = openLeakyDescriptor();
        if (fd < 0) ::_exit(5);
        auto got = runInShell(descriptorProbe(fd), R"(FD=(open|closed))");
        ::_exit(got && *got == "closed" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pty
