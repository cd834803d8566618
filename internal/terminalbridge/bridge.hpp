// Binds the terminal server to the control server: a remote connection is
// admitted only when the control server confirms the app's LAN token, and the
// detach, close and error events of connections are recorded there.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/result.hpp"
#include "internal/terminal/server.hpp"
#include "internal/terminalbridge/manager.hpp"

namespace terminalbridge {

// Listen address when the bridge configuration gives none: this machine only.
inline constexpr std::string_view kDefaultBridgeAddr = "127.0.0.1:18081";

// Lifecycle events and their actor, as the control server knows them.
inline constexpr std::string_view kEventDetached = "terminal_session_detached";
inline constexpr std::string_view kEventClosed = "terminal_session_closed";
inline constexpr std::string_view kEventError = "terminal_session_error";
inline constexpr std::string_view kEventActor = "agent";

// Envelope codes of the control server's answers: from the first on, the
// request was refused; from the second on, the server failed.
inline constexpr int64_t kFirstRefusalCode = 4000;
inline constexpr int64_t kFirstServerFaultCode = 5000;

// "client is required", "access token is required"
extern const base::Error ErrClientRequired;
extern const base::Error ErrAccessTokenRequired;
// "missing session auth", "terminal auth rejected"
extern const base::Error ErrMissingSessionAuth;
extern const base::Error ErrTerminalAuthRejected;

// Where the bridge takes the access token for its control-server calls. The
// agent's token changes while the server runs (renewals, re-bootstraps).
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  virtual std::string Current() = 0;
  // Whether `err` says the server no longer accepts the token.
  virtual bool Rejected(const base::Error& err) = 0;
  // A token to retry with after `rejected` was refused.
  virtual base::Result<std::string> Renew(const std::string& rejected) = 0;
};

// A terminal server wired to the control server from a copy of `cfg` (its
// client and access token are used as they are now). It does not listen; the
// caller runs its ListenAndServe.
base::Result<std::unique_ptr<terminal::Server>> NewServer(const Config& cfg);

}  // namespace terminalbridge
