// The Windows shell's command line: which shell, its default arguments (UTF-8
// output and a short prompt for cmd and PowerShell), and the quoting that makes
// the standard Windows argument splitting give every argument back unchanged.
// Pure text work, so it builds and is tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pty/look_path.hpp"
#include "internal/pty/session.hpp"

namespace pty {

// The complete command line for `cfg`: the shell (cfg.Shell when not blank,
// else defaultWindowsShell) and its arguments (cfg.Args when not empty, else
// the shell's defaults), each quoted, joined with single blanks.
std::string windowsCommandLine(const Config& cfg);
std::string windowsCommandLine(const Config& cfg, const look_path_func& lookPath);

// TERMINAL_SHELL, else ComSpec (both trimmed), else the first of cmd.exe,
// pwsh.exe and powershell.exe found on the search path, else "cmd.exe".
std::string defaultWindowsShell();
std::string defaultWindowsShell(const look_path_func& lookPath);

// Default arguments for cmd and PowerShell, chosen by the bare program name
// (quotes at the ends removed, case and slash kind ignored); empty otherwise.
std::vector<std::string> defaultWindowsShellArgs(std::string_view shell);

// TERMINAL_SHORT_PROMPT trimmed plus one blank, or "# " when that is empty.
std::string windowsShortPromptOrDefault();

// The prompt in cmd's prompt language: "$" as "$$", a blank as "$S".
std::string windowsCmdPromptLiteral(std::string_view prompt);

// The PowerShell start-up command that switches output to UTF-8 and sets the prompt.
std::string windowsPowerShellPromptCommand(std::string_view prompt);

// One argument in command-line form.
std::string quoteWindowsArg(std::string_view arg);

}  // namespace pty
