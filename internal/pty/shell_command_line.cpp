#include "internal/pty/shell_command_line.hpp"

#include "internal/base/env.hpp"
#include "internal/base/utf8.hpp"

namespace pty {
namespace {

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The program name alone: no surrounding quotes, lower case, last path part.
std::string bareProgramName(std::string_view shell) {
  size_t b = 0, e = shell.size();
  while (b < e && shell[b] == '"') b++;
  while (e > b && shell[e - 1] == '"') e--;
  std::string name = base::ToLower(shell.substr(b, e - b));
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

bool needsQuoting(std::string_view arg) {
  for (char c : arg) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string windowsCommandLine(const Config& cfg) { return windowsCommandLine(cfg, systemLookPath); }

std::string windowsCommandLine(const Config& cfg, const look_path_func& lookPath) {
  std::string shell = isBlank(cfg.Shell) ? defaultWindowsShell(lookPath) : cfg.Shell;
  std::vector<std::string> args = cfg.Args.empty() ? defaultWindowsShellArgs(shell) : cfg.Args;
  std::string line = quoteWindowsArg(shell);
  for (const std::string& a : args) {
    line.push_back(' ');
    line += quoteWindowsArg(a);
  }
  return line;
}

std::string defaultWindowsShell() { return defaultWindowsShell(systemLookPath); }

std::string defaultWindowsShell(const look_path_func& lookPath) {
  std::string v = base::TrimSpace(base::envOrDefault("TERMINAL_SHELL", ""));
  if (!v.empty()) return v;
  v = base::TrimSpace(base::envOrDefault("ComSpec", ""));
  if (!v.empty()) return v;
  for (const char* name : {"cmd.exe", "pwsh.exe", "powershell.exe"}) {
    if (lookPath && lookPath(name)) return name;
  }
  return "cmd.exe";
}

std::vector<std::string> defaultWindowsShellArgs(std::string_view shell) {
  std::string name = bareProgramName(shell);
  if (name == "cmd" || name == "cmd.exe") {
    // No /Q: with echo off, cmd shows no prompt at all, so the prompt set
    // here would never be seen.
    return {"/K", "chcp 65001>nul & prompt " + windowsCmdPromptLiteral(windowsShortPromptOrDefault())};
  }
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe") {
    return {"-NoLogo", "-NoProfile", "-NoExit", "-Command",
            windowsPowerShellPromptCommand(windowsShortPromptOrDefault())};
  }
  return {};
}

std::string windowsShortPromptOrDefault() {
  std::string v = base::TrimSpace(base::envOrDefault("TERMINAL_SHORT_PROMPT", ""));
  if (v.empty()) return "# ";
  return v + " ";
}

std::string windowsCmdPromptLiteral(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size() * 2);
  for (char c : prompt) {
    if (c == '$') out += "$$";
    else if (c == ' ') out += "$S";
    else out.push_back(c);
  }
  return out;
}

std::string windowsPowerShellPromptCommand(std::string_view prompt) {
  // PowerShell ends a single-quoted string at any of the single quotation
  // marks (', U+2018 to U+201B), and doubling one keeps it as text.
  std::string escaped;
  for (size_t i = 0; i < prompt.size(); ++i) {
    const char c = prompt[i];
    if (c == '\'') {
      escaped += "''";
    } else if (c == '\xE2' && i + 2 < prompt.size() && prompt[i + 1] == '\x80' &&
               static_cast<unsigned char>(prompt[i + 2]) >= 0x98 && static_cast<unsigned char>(prompt[i + 2]) <= 0x9B) {
      const std::string_view mark = prompt.substr(i, 3);
      escaped.append(mark).append(mark);
      i += 2;
    } else {
      escaped.push_back(c);
    }
  }
  return "$OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
         "function global:prompt { '" +
         escaped + "' }";
}

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (!needsQuoting(arg)) return std::string(arg);

  std::string out = "\"";
  size_t backslashes = 0;
  size_t i = 0;
  while (i < arg.size()) {
    uint32_t rune;
    size_t n = base::DecodeRune(arg.substr(i), rune);
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    i += n;
    if (rune == '\\') {
      backslashes++;
      continue;
    }
    if (rune == '"') {
      out.append(2 * backslashes + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      base::AppendRune(out, rune);
    }
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

}  // namespace pty
