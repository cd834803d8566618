#include "internal/terminalbridge/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include "internal/base/timer.hpp"
#include "internal/pty/look_path.hpp"
#include "tests/pty/env_guard.hpp"

namespace terminalbridge {
namespace {

using namespace std::chrono_literals;
using pty_test::EnvGuard;
using terminal::OutputChunk;
using terminal::OutputStream;
using terminal::PTYSession;
using terminal::SessionInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A session that does nothing; enough to tell factories and sessions apart.
class NullSession : public PTYSession {
 public:
  base::Error Close() override {
    out_.Close();
    return base::Error();
  }
  OutputStream Output() override { return out_; }
  base::Error Resize(int, int) override { return base::Error(); }
  base::Error Wait() override { return base::Error(); }
  base::Error Write(std::string_view) override { return base::Error(); }

 private:
  OutputStream out_{1};
};

terminal::NewSessionFunc countingFactory(std::atomic<int>& calls) {
  return [&calls](const SessionInfo&) -> base::Result<std::shared_ptr<PTYSession>> {
    calls++;
    return std::shared_ptr<PTYSession>(std::make_shared<NullSession>());
  };
}

Config makeConfig(bool useTmux, const std::string& name = "", const std::string& prompt = "") {
  Config cfg;
  cfg.UseTmux = useTmux;
  cfg.TmuxSessionName = name;
  cfg.TmuxShortPrompt = prompt;
  return cfg;
}

SessionInfo tmuxInfo(const std::string& session, const std::string& window) {
  SessionInfo info;
  info.TmuxSession = session;
  info.TmuxWindow = window;
  return info;
}

SessionInfo slot(const std::string& n) {
  SessionInfo info;
  info.RegistryKey = "slot:" + n;
  return info;
}

// Reads a stream until its text matches; the text read so far either way.
struct StreamText {
  explicit StreamText(OutputStream o) : out(std::move(o)) {}
  OutputStream out;
  std::string text;
  bool closed = false;
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    base::Signal timeout = base::Timer::After(limit).Fired();
    OutputChunk c;
    while (text.find(needle) == std::string::npos) {
      base::RecvStatus st = out.Receive(c, timeout);
      if (st != base::RecvStatus::kOk) {
        closed = st == base::RecvStatus::kClosed;
        return false;
      }
      text += *c;
    }
    return true;
  }
  std::optional<std::string> WaitForMatch(const std::string& pattern) {
    std::regex re(pattern);
    base::Signal timeout = base::Timer::After(15s).Fired();
    OutputChunk c;
    for (;;) {
      std::smatch m;
      if (std::regex_search(text, m, re)) return m[1].str();
      if (out.Receive(c, timeout) != base::RecvStatus::kOk) return std::nullopt;
      text += *c;
    }
  }
  bool ReadToEnd() {
    base::Signal timeout = base::Timer::After(15s).Fired();
    OutputChunk c;
    for (;;) {
      base::RecvStatus st = out.Receive(c, timeout);
      if (st == base::RecvStatus::kOk) {
        text += *c;
        continue;
      }
      closed = st == base::RecvStatus::kClosed;
      return closed;
    }
  }
};

TEST(SessionRegistryOrDefault, KeepsGivenOrMakesNew) {
  auto given = terminal::NewSessionRegistry();
  EXPECT_EQ(sessionRegistryOrDefault(given), given);
  auto a = sessionRegistryOrDefault(nullptr);
  auto b = sessionRegistryOrDefault(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
}

TEST(SharedTerminalManager, UsesTheGivenRegistryAndFactory) {
  std::atomic<int> calls{0};
  Config cfg;
  cfg.SessionRegistry = terminal::NewSessionRegistry();
  cfg.NewSession = countingFactory(calls);
  auto m = NewSharedTerminalManager(cfg);
  EXPECT_EQ(m->Registry(), cfg.SessionRegistry);

  auto a1 = m->Attach(slot("3"));
  auto a2 = m->Attach(slot("3"));
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(*a1, *a2);
  EXPECT_EQ(calls.load(), 1);

  // Whoever else holds the registry shares the shells.
  std::atomic<int> otherCalls{0};
  auto viaRegistry = cfg.SessionRegistry->Attach(slot("3"), countingFactory(otherCalls));
  ASSERT_TRUE(viaRegistry.ok());
  EXPECT_EQ(*viaRegistry, *a1);
  EXPECT_EQ(otherCalls.load(), 0);

  // NewSession makes a separate, unshared shell every time.
  auto n1 = m->NewSession(slot("3"));
  auto n2 = m->NewSession(slot("3"));
  ASSERT_TRUE(n1.ok() && n2.ok());
  EXPECT_NE(*n1, *n2);
  EXPECT_NE(*n1, *a1);
  EXPECT_EQ(calls.load(), 3);

  Config failing;
  failing.NewSession = [](const SessionInfo&) -> base::Result<std::shared_ptr<PTYSession>> {
    return base::NewError("no shells here");
  };
  auto fails = NewSharedTerminalManager(failing);
  EXPECT_EQ(fails->Attach(slot("1")).error().Message(), "no shells here");
  EXPECT_EQ(fails->NewSession(slot("1")).error().Message(), "no shells here");
  (void)(*a1)->Close();
}

TEST(TerminalPTYConfig, DefaultShellUnlessTmux) {
  SessionInfo info = slot("1");
  info.TmuxSession = "ts";
  info.TmuxWindow = "tw";
  pty::Config plain = TerminalPTYConfig(makeConfig(false, "x", "% "), info);
  EXPECT_EQ(plain.Shell, "");
  EXPECT_TRUE(plain.Args.empty());
  EXPECT_EQ(plain.Cols, 0);
  EXPECT_EQ(plain.Rows, 0);
  EXPECT_FALSE(plain.Prepare);
}

TEST(TerminalPTYConfig, TmuxCommandLines) {
  struct Case {
    const char* name;
    Config cfg;
    SessionInfo info;
    std::vector<std::string> want;
  } cases[] = {
      {"default name", makeConfig(true), {}, {"new-session", "-A", "-s", "codex"}},
      {"configured name and prompt",
       makeConfig(true, "work", "% "),
       {},
       {"new-session", "-A", "-s", "work", "-e", "PS1=% "}},
      {"attachment's session and window win",
       makeConfig(true, "work"),
       tmuxInfo("slot_3", "logs"),
       {"new-session", "-A", "-s", "slot_3", "-n", "logs", ";", "new-window", "-S", "-n", "logs", "-t", "=slot_3:"}},
      {"names that tmux would expand are cut down",
       makeConfig(true),
       tmuxInfo("#(touch x);", "a b;"),
       {"new-session", "-A", "-s", "__touch_x__", "-n", "a_b_", ";", "new-window", "-S", "-n", "a_b_", "-t",
        "=__touch_x__:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty::Config got = TerminalPTYConfig(c.cfg, c.info);
    EXPECT_EQ(got.Shell, "tmux");
    EXPECT_EQ(got.Args, c.want);
  }
}

class RealShellManager : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TERMINAL_SHELL", "/bin/sh");
    env.Set("SHELL", "/bin/sh");
  }
  EnvGuard env;
};

// The default factory end to end: attachments of one slot share one real
// shell and its replay; once the shell exits the next attachment gets a new one.
TEST_F(RealShellManager, SharedShellEndToEnd) {
  auto m = NewSharedTerminalManager(makeConfig(false, "unused"));
  SessionInfo one = slot("1");
  one.TmuxSession = "a";
  SessionInfo other = slot("1");
  other.TmuxSession = "b";  // not part of the key
  auto s1 = m->Attach(one);
  auto s2 = m->Attach(other);
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  ASSERT_TRUE(s2.ok());
  ASSERT_EQ(*s1, *s2);
  StreamText a{(*s1)->Output()};
  StreamText b{(*s2)->Output()};

  ASSERT_FALSE((*s1)->Write("echo sha''red-$$\r"));
  auto pid = a.WaitForMatch("shared-([0-9]+)");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(b.WaitFor("shared-" + *pid));
  ASSERT_FALSE((*s2)->Resize(90, 20));
  ASSERT_FALSE((*s2)->Write("stty size\r"));
  EXPECT_TRUE(a.WaitFor("20 90"));

  StreamText late{(*m->Attach(one))->Output()};
  EXPECT_TRUE(late.WaitFor("shared-" + *pid));  // from the replay
  EXPECT_TRUE(late.WaitFor("20 90"));

  ASSERT_FALSE((*s1)->Write("exit\r"));
  EXPECT_TRUE(a.ReadToEnd());
  EXPECT_TRUE(b.ReadToEnd());
  EXPECT_TRUE(late.ReadToEnd());
  EXPECT_FALSE((*s1)->Wait());
  for (StreamText* t : {&a, &b, &late}) EXPECT_TRUE(terminal::TryReleaseOutput(**s1, t->out));
  EXPECT_TRUE(*terminal::TryIsClosed(**s1));
  EXPECT_TRUE((*s1)->Write("x").Is(pty::ErrClosed));

  auto fresh = m->Attach(one);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *s1);
  StreamText f{(*fresh)->Output()};
  ASSERT_FALSE((*fresh)->Write("echo fre''sh-$$\r"));
  auto freshPid = f.WaitForMatch("fresh-([0-9]+)");
  ASSERT_TRUE(freshPid);
  EXPECT_NE(*freshPid, *pid);
  EXPECT_THAT(f.text, ::testing::Not(HasSubstr("shared-")));  // the old replay is gone
  EXPECT_FALSE(m->Registry()->Terminate(one));
  EXPECT_TRUE(f.ReadToEnd());
  EXPECT_TRUE(terminal::TryReleaseOutput(**fresh, f.out));
}

TEST_F(RealShellManager, NewSessionStartsSeparateShells) {
  auto m = NewSharedTerminalManager(Config{});
  auto n1 = m->NewSession(slot("1"));
  auto n2 = m->NewSession(slot("1"));
  ASSERT_TRUE(n1.ok() && n2.ok());
  EXPECT_FALSE(terminal::TryIsClosed(**n1).has_value());  // a raw shell: no optional operations
  StreamText o1{(*n1)->Output()}, o2{(*n2)->Output()};
  ASSERT_FALSE((*n1)->Write("echo p''id-$$\r"));
  ASSERT_FALSE((*n2)->Write("echo p''id-$$\r"));
  auto p1 = o1.WaitForMatch("pid-([0-9]+)");
  auto p2 = o2.WaitForMatch("pid-([0-9]+)");
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(*p1, *p2);
  EXPECT_FALSE((*n1)->Close());
  EXPECT_FALSE((*n2)->Close());
  EXPECT_TRUE(o1.ReadToEnd());
  EXPECT_TRUE(o2.ReadToEnd());
}

// tmux-backed shells: the shell lives in the tmux server, so it survives the
// end of the agent's client and the next attachment finds it again; names
// from the attachment cannot make tmux run anything.
TEST_F(RealShellManager, TmuxShellOutlivesItsClient) {
  if (!pty::lookPath("tmux").ok()) GTEST_SKIP() << "tmux not installed";
  char dir[] = "/tmp/tmux-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  env.Set("TMUX_TMPDIR", dir);  // a tmux server of our own
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (std::system("tmux kill-server 2>/dev/null") != 0) {
      }
      if (std::system(("rm -rf " + dir).c_str()) != 0) {
      }
    }
  } cleanup{dir};
  const std::string proof = std::string(dir) + "/proof";

  auto m = NewSharedTerminalManager(makeConfig(true, "agenttest", "% "));
  SessionInfo info = slot("7");
  info.TmuxSession = "#(touch " + proof + ")";
  auto s = m->Attach(info);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  StreamText out{(*s)->Output()};
  ASSERT_FALSE((*s)->Write("X=kept; echo in-tm''ux\r"));
  ASSERT_TRUE(out.WaitFor("in-tmux")) << out.text;
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(out.ReadToEnd());
  EXPECT_TRUE(terminal::TryReleaseOutput(**s, out.out));
  struct stat st;
  EXPECT_NE(::stat(proof.c_str(), &st), 0) << "tmux ran a command from a session name";

  auto again = m->Attach(info);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *s);
  StreamText out2{(*again)->Output()};
  ASSERT_FALSE((*again)->Write("echo val=$X\r"));
  EXPECT_TRUE(out2.WaitFor("val=kept")) << out2.text;
  EXPECT_FALSE(m->Registry()->Terminate(info));
  EXPECT_TRUE(out2.ReadToEnd());
}

}  // namespace
}  // namespace terminalbridge
