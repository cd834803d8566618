// The identity of one attachment to a shared terminal, and the key under which
// attachments share a shell.
#pragma once

#include <string>

namespace terminal {

struct SessionInfo {
  std::string SessionID;    // the control server's terminal session
  std::string TaskID;       // the control server's terminal task
  std::string RegistryKey;  // explicit sharing key ("slot:3")
  std::string LanToken;     // the app's LAN token, checked before a remote connection is admitted
  std::string AppDeviceID;  // the app's device
  std::string RemoteAddr;   // network address of the connection's peer
  std::string TmuxSession;  // tmux session for a tmux-backed shell
  std::string TmuxWindow;   // tmux window for a tmux-backed shell

  // RegistryKey when not empty, else TaskID when not empty, else SessionID
  // (possibly empty). Compared exactly: no trimming, no case folding.
  std::string registryKey() const;
};

}  // namespace terminal
