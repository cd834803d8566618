// The bridge settings and the one shared terminal manager of the process: the
// session registry and the shell factory that the terminal server and the
// remote terminal rooms both attach through, so a slot means one shell.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.hpp"
#include "internal/pty/session.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/session_info.hpp"
#include "internal/terminal/session_registry.hpp"

namespace client {
class Client;
}

namespace terminalbridge {

// Name of the tmux session when neither the attachment nor the settings name one.
inline constexpr const char* kDefaultTmuxSessionName = "codex";

class AccessTokenSource;  // bridge.hpp

struct Config {
  // Listen address of the terminal server; empty means its default.
  std::string Addr;
  // Access token for the control server.
  std::string AccessToken;
  // When set, the server's control-server calls use this source's current
  // token and renew it once when it is rejected; AccessToken is then only the
  // start-up check. Absent: AccessToken is used as it is.
  std::shared_ptr<AccessTokenSource> Tokens;
  // Control API client; may be absent.
  std::shared_ptr<client::Client> Client;
  // Run shells through tmux (POSIX only; ignored on Windows).
  bool UseTmux = false;
  std::string TmuxSessionName;
  std::string TmuxShortPrompt;
  // Registry to use; absent means a new one.
  std::shared_ptr<terminal::SessionRegistry> SessionRegistry;
  // Shell factory to use; absent means the default factory.
  terminal::NewSessionFunc NewSession;
  // Serve the loopback browser page.
  bool EnableLocalBrowser = false;
  // Key of the local routes; empty means the server makes one.
  std::string LocalKey;
};

// Holds the registry and the factory; both fixed at creation, so the manager
// needs no lock of its own and is used from any number of tasks.
class SharedTerminalManager {
 public:
  SharedTerminalManager(std::shared_ptr<terminal::SessionRegistry> registry, terminal::NewSessionFunc newSession);

  std::shared_ptr<terminal::SessionRegistry> Registry() const { return registry_; }

  // A new shell from the factory, neither registered nor shared; each call
  // makes another. Shells made this way may start concurrently.
  base::Result<std::shared_ptr<terminal::PTYSession>> NewSession(const terminal::SessionInfo& info) const;

  // The registry's live shared session for the attachment's key, or a new
  // one from the factory; the factory's error unchanged.
  base::Result<std::shared_ptr<terminal::PTYSession>> Attach(const terminal::SessionInfo& info) const;

 private:
  const std::shared_ptr<terminal::SessionRegistry> registry_;
  const terminal::NewSessionFunc newSession_;
};

// The registry is cfg.SessionRegistry or a new one; the factory is
// cfg.NewSession or the default factory, which keeps its own copy of `cfg` and
// starts each shell with TerminalPTYConfig of that copy.
std::shared_ptr<SharedTerminalManager> NewSharedTerminalManager(const Config& cfg);

// The shell settings for one attachment. The default shell at the default
// size, except on POSIX with UseTmux, where the shell runs inside tmux: the
// client attaches to (or creates) the tmux session named by the attachment's
// TmuxSession, else by TmuxSessionName, else kDefaultTmuxSessionName, selects
// (or creates) the attachment's TmuxWindow when one is named, and a new tmux
// session gets TmuxShortPrompt as PS1. Names travel as separate arguments,
// never through a command interpreter, and are cut down to letters, digits,
// "-" and "_" (any other byte becomes "_"), since tmux would otherwise expand
// formats in them, and a format can run a command.
pty::Config TerminalPTYConfig(const Config& cfg, const terminal::SessionInfo& info);

std::shared_ptr<terminal::SessionRegistry> sessionRegistryOrDefault(
    std::shared_ptr<terminal::SessionRegistry> registry);

}  // namespace terminalbridge
