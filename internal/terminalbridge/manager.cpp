#include "internal/terminalbridge/manager.hpp"

#include <string_view>

#include "internal/terminal/pty_session.hpp"

namespace terminalbridge {
namespace {

// tmux expands formats in session and window names, and a format can run a
// shell command ("#(...)"); an argument ending in ";" ends a tmux command.
// Names come from connect requests, so they are cut down to letters, digits,
// "-" and "_"; every other byte becomes "_".
std::string tmuxSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

}  // namespace

std::shared_ptr<terminal::SessionRegistry> sessionRegistryOrDefault(
    std::shared_ptr<terminal::SessionRegistry> registry) {
  return registry ? std::move(registry) : terminal::NewSessionRegistry();
}

pty::Config TerminalPTYConfig(const Config& cfg, const terminal::SessionInfo& info) {
#ifdef _WIN32
  (void)cfg;
  (void)info;
  return pty::Config{};
#else
  if (!cfg.UseTmux) return pty::Config{};
  std::string session = tmuxSafeName(!info.TmuxSession.empty()      ? info.TmuxSession
                                     : !cfg.TmuxSessionName.empty() ? cfg.TmuxSessionName
                                                                    : std::string(kDefaultTmuxSessionName));
  const std::string window = tmuxSafeName(info.TmuxWindow);
  pty::Config out;
  out.Shell = "tmux";
  // -A: attach when the session exists, so the shells in it outlive the agent's
  // client and every later attachment finds them again.
  out.Args = {"new-session", "-A", "-s", session};
  if (!cfg.TmuxShortPrompt.empty()) {
    out.Args.push_back("-e");
    out.Args.push_back("PS1=" + cfg.TmuxShortPrompt);
  }
  if (!window.empty()) {
    // A new session's first window gets the name; then the window of that name
    // is selected, or made when an existing session lacks it.
    out.Args.insert(out.Args.end(),
                    {"-n", window, ";", "new-window", "-S", "-n", window, "-t", "=" + session + ":"});
  }
  return out;
#endif
}

SharedTerminalManager::SharedTerminalManager(std::shared_ptr<terminal::SessionRegistry> registry,
                                             terminal::NewSessionFunc newSession)
    : registry_(std::move(registry)), newSession_(std::move(newSession)) {}

base::Result<std::shared_ptr<terminal::PTYSession>> SharedTerminalManager::NewSession(
    const terminal::SessionInfo& info) const {
  return newSession_(info);
}

base::Result<std::shared_ptr<terminal::PTYSession>> SharedTerminalManager::Attach(
    const terminal::SessionInfo& info) const {
  return registry_->Attach(info, newSession_);
}

std::shared_ptr<SharedTerminalManager> NewSharedTerminalManager(const Config& cfg) {
  terminal::NewSessionFunc factory = cfg.NewSession;
  if (!factory) {
    factory = [copy = cfg](const terminal::SessionInfo& info) {
      return terminal::StartPTYSession(TerminalPTYConfig(copy, info));
    };
  }
  return std::make_shared<SharedTerminalManager>(sessionRegistryOrDefault(cfg.SessionRegistry), std::move(factory));
}

}  // namespace terminalbridge
