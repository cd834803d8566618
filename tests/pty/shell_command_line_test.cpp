#include "internal/pty/shell_command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/pty/env_guard.hpp"

namespace pty {
namespace {

using pty_test::EnvGuard;
using ::testing::ElementsAre;

// A search path that holds exactly the given programs, and remembers what was asked.
struct FakePath {
  std::set<std::string> present;
  std::vector<std::string> asked;
  look_path_func func() {
    return [this](const std::string& name) {
      asked.push_back(name);
      return present.count(name) > 0;
    };
  }
};

class ShellCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("TERMINAL_SHELL");
    env.Unset("ComSpec");
    env.Unset("TERMINAL_SHORT_PROMPT");
  }
  EnvGuard env;
};

TEST(QuoteWindowsArg, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"a\\b", "a\\b"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\\ b", "\"a\\\\ b\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"\r", "\r"},
      {"x\ry", "x\ry"},
      {"caf\xC3\xA9 au lait", "\"caf\xC3\xA9 au lait\""},
      {"bad\xFF byte", "\"bad\xEF\xBF\xBD byte\""},
      {"bad\xFF", "bad\xFF"},  // not quoted, so passed as it is
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << "input: " << c.in;
}

TEST_F(ShellCommandLine, ShellChoiceOrder) {
  FakePath path{{"cmd.exe", "pwsh.exe", "powershell.exe"}, {}};
  EXPECT_EQ(defaultWindowsShell(path.func()), "cmd.exe");
  EXPECT_THAT(path.asked, ElementsAre("cmd.exe"));

  FakePath noCmd{{"pwsh.exe", "powershell.exe"}, {}};
  EXPECT_EQ(defaultWindowsShell(noCmd.func()), "pwsh.exe");
  FakePath onlyPowershell{{"powershell.exe"}, {}};
  EXPECT_EQ(defaultWindowsShell(onlyPowershell.func()), "powershell.exe");
  FakePath nothing;
  EXPECT_EQ(defaultWindowsShell(nothing.func()), "cmd.exe");
  EXPECT_THAT(nothing.asked, ElementsAre("cmd.exe", "pwsh.exe", "powershell.exe"));

  env.Set("ComSpec", "  C:\\Windows\\system32\\cmd.exe ");
  EXPECT_EQ(defaultWindowsShell(nothing.func()), "C:\\Windows\\system32\\cmd.exe");
  env.Set("TERMINAL_SHELL", " pwsh.exe\t");
  EXPECT_EQ(defaultWindowsShell(nothing.func()), "pwsh.exe");
  env.Set("TERMINAL_SHELL", "   ");
  EXPECT_EQ(defaultWindowsShell(nothing.func()), "C:\\Windows\\system32\\cmd.exe");
}

TEST_F(ShellCommandLine, DefaultArgsByBareName) {
  const std::string cmdSetup = "chcp 65001>nul & prompt #$S";
  const std::string psSetup =
      "$OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
      "function global:prompt { '# ' }";
  struct Case {
    std::string shell;
    std::vector<std::string> want;
  } cases[] = {
      {"cmd", {"/K", cmdSetup}},
      {"C:\\WINDOWS\\System32\\CMD.EXE", {"/K", cmdSetup}},
      {"\"C:/Windows/cmd.exe\"", {"/K", cmdSetup}},
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", {"-NoLogo", "-NoProfile", "-NoExit", "-Command", psSetup}},
      {"powershell", {"-NoLogo", "-NoProfile", "-NoExit", "-Command", psSetup}},
      {"POWERSHELL.EXE", {"-NoLogo", "-NoProfile", "-NoExit", "-Command", psSetup}},
      {"bash.exe", {}},
      {"cmd.exe.bak", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultWindowsShellArgs(c.shell), c.want) << c.shell;
}

TEST_F(ShellCommandLine, Prompts) {
  EXPECT_EQ(windowsShortPromptOrDefault(), "# ");
  env.Set("TERMINAL_SHORT_PROMPT", "   ");
  EXPECT_EQ(windowsShortPromptOrDefault(), "# ");
  env.Set("TERMINAL_SHORT_PROMPT", "$  ");
  EXPECT_EQ(windowsShortPromptOrDefault(), "$ ");

  EXPECT_EQ(windowsCmdPromptLiteral("# "), "#$S");
  EXPECT_EQ(windowsCmdPromptLiteral("a $b c"), "a$S$$b$Sc");
  EXPECT_EQ(windowsCmdPromptLiteral("$S"), "$$S");  // replacements are not scanned again
  EXPECT_EQ(windowsPowerShellPromptCommand("it's> "),
            "$OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
            "function global:prompt { 'it''s> ' }");
  // Every single quotation mark PowerShell knows ends its string unless doubled.
  const std::pair<const char*, const char*> quoteMarks[] = {
      {"\u2018a\u2019 ", "\u2018\u2018a\u2019\u2019 "},
      {"\u201a\u201b'", "\u201a\u201a\u201b\u201b''"},
      {"\u201c\u2026\u2014", "\u201c\u2026\u2014"},  // double marks and other punctuation stay as they are
  };
  for (const auto& [prompt, want] : quoteMarks) {
    const std::string cmd = windowsPowerShellPromptCommand(prompt);
    EXPECT_EQ(cmd.substr(cmd.find("prompt { '")), std::string("prompt { '") + want + "' }") << prompt;
  }

  env.Set("TERMINAL_SHORT_PROMPT", "my $");
  EXPECT_EQ(defaultWindowsShellArgs("cmd.exe").back(), "chcp 65001>nul & prompt my$S$$$S");
}

TEST_F(ShellCommandLine, WholeCommandLines) {
  FakePath nothing;
  env.Set("ComSpec", "C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(windowsCommandLine(Config{}, nothing.func()),
            "C:\\Windows\\system32\\cmd.exe /K \"chcp 65001>nul & prompt #$S\"");

  env.Set("TERMINAL_SHELL", "pwsh.exe");
  EXPECT_EQ(windowsCommandLine(Config{}, nothing.func()),
            "pwsh.exe -NoLogo -NoProfile -NoExit -Command \"$OutputEncoding = [Console]::OutputEncoding = "
            "[System.Text.UTF8Encoding]::new($false); function global:prompt { '# ' }\"");

  // One program: a value with blanks is quoted whole and gets no arguments of its own.
  env.Set("TERMINAL_SHELL", "C:\\Program Files\\Git\\bin\\bash.exe --login");
  EXPECT_EQ(windowsCommandLine(Config{}, nothing.func()), "\"C:\\Program Files\\Git\\bin\\bash.exe --login\"");

  // Config.Shell wins and is used untrimmed; explicit Args replace every default.
  Config cfg;
  cfg.Shell = " cmd.exe";
  cfg.Args = {"/C", "echo a b"};
  EXPECT_EQ(windowsCommandLine(cfg, nothing.func()), "\" cmd.exe\" /C \"echo a b\"");
  cfg.Shell = "cmd.exe";
  cfg.Args = {};
  EXPECT_EQ(windowsCommandLine(cfg, nothing.func()), "cmd.exe /K \"chcp 65001>nul & prompt #$S\"");

  // A quoted shell setting: quotes ignored for the argument choice, escaped on the line.
  cfg.Shell = "\"C:\\x\\cmd.exe\"";
  EXPECT_EQ(windowsCommandLine(cfg, nothing.func()),
            "\"\\\"C:\\x\\cmd.exe\\\"\" /K \"chcp 65001>nul & prompt #$S\"");
}

}  // namespace
}  // namespace pty
