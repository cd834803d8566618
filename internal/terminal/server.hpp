// The direct terminal endpoint: a plain HTTP server that upgrades GET requests
// to WebSocket and carries one shell per connection with the terminal messages.
// A remote connect route is admitted by an auth callback; an optional loopback
// pair (the browser page and its connect route) is admitted by peer address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/terminal/local_access.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminal/session_info.hpp"
#include "internal/terminal/session_registry.hpp"
#include "internal/terminal/websocket.hpp"

namespace terminal {

// Limits of the HTTP side, in one place.
// Largest request head (request line and headers) read before the upgrade.
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
// How long a client may take to send its request head. An upgraded
// connection has no time-out at all.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};
// Connections that have not been upgraded (reading a head, waiting for the
// auth callback, being answered), in all and from one peer prefix (a /24 of
// IPv4, a /64 of IPv6: see peerPrefix). A client that has not proven
// anything costs a descriptor and, while its token is checked, a place in
// the check queue; one prefix may take an eighth of the budget, so a single
// network cannot lock out the rest.
inline constexpr size_t kMaxRequestHeads = 256;
inline constexpr size_t kMaxRequestHeadsPerPeer = 32;
// A head still unread after this long is idle: a client sends its head as it
// connects. When a budget is full, a new connection takes the place of the
// oldest idle head in its way (of its own prefix when that is full, else of
// any), so connections that send nothing cannot lock anyone out.
inline constexpr std::chrono::seconds kIdleHeadGrace{2};
// Connections waiting for a place when no head in the way is idle (a burst
// whose heads are all being answered), in all and from one prefix. They wait
// within their kRequestHeadTimeout and are woken as places free; beyond
// either bound, or at the time-out, a connection is answered 503.
inline constexpr size_t kMaxWaitingHeads = 512;
inline constexpr size_t kMaxWaitingHeadsPerPeer = 128;
// Upgraded connections, each admitted by the auth callback or the local key;
// beyond this the upgrade is answered 503.
inline constexpr size_t kMaxUpgradedConnections = 1024;
// 503 answers still lingering (see kReplyLingerTimeout); past this many a
// refused connection gets its answer and is closed without the linger.
inline constexpr size_t kMaxLingeringRefusals = 64;
// Failed token checks (the auth callback said no or failed) allowed per peer
// prefix within a window; further attempts from that prefix get 429 without
// the auth callback being asked until the window has passed. An app with a
// stale token retries a few times; ten a minute makes guessing hopeless and
// caps the verify calls one network can cause at the control server. Wrong
// local keys on the loopback routes are counted the same way, apart.
inline constexpr int kMaxFailedAuthsPerPeer = 10;
inline constexpr std::chrono::seconds kFailedAuthWindow{60};
// Prefixes whose failures are remembered at once; the oldest is forgotten
// first when a flood of addresses fills the table.
inline constexpr size_t kMaxTrackedAuthPeers = 4096;
// Threads that run token checks (the auth callback asks the control server
// and may take its whole time-out), whatever the number of clients; further
// checks wait their turn, the prefixes served in turn. One prefix runs at
// most kAuthChecksPerPeer of them at once, so that a few guessing networks
// cannot hold every one while a client from elsewhere waits.
inline constexpr size_t kAuthCheckThreads = 16;
inline constexpr size_t kAuthChecksPerPeer = kAuthCheckThreads / 4;
// Token checks started per second, in all (with a burst of
// kAuthCheckThreads): the most this server asks of the control server,
// however many clients and prefixes try.
inline constexpr double kAuthChecksPerSecond = 50;
static_assert(kAuthChecksPerPeer >= 1 && kAuthChecksPerPeer < kAuthCheckThreads);
// Threads for connections' calls that may block: attaching (which may start
// a shell), screen pictures asked for, the end actions and the hooks. The
// loop never waits on them. Input never takes one: it goes through the
// shell's own queue, so a shell that stops reading holds none of them.
inline constexpr size_t kSessionCallThreads = 4;
// Unsupported or undecodable frames and messages one connection may send;
// the next one is still reported, then the connection is closed, so a
// client cannot flood the log and the error hook.
inline constexpr int kMaxBadFrames = 16;
// After an error reply, how long the client gets to close its side before the
// connection is dropped, and how much of what it still sends is read away.
inline constexpr std::chrono::seconds kReplyLingerTimeout{1};
inline constexpr size_t kReplyLingerBytes = 64 * 1024;
// How often an admitted remote connection is asked about again (its session
// may have been closed or its token withdrawn at the control server) when
// the configuration gives no period. The loopback routes are not: their key
// is this run's own.
inline constexpr std::chrono::minutes kDefaultReverifyInterval{5};
// Re-checks running or waiting at once: they share the token-check threads
// as one more prefix, so a pass over many connections never holds more
// threads than one network may, and new clients are still served in turn.
inline constexpr size_t kMaxReverifyChecks = kAuthChecksPerPeer;
// How long a refused connection gets to take its close frame before it is
// dropped anyway (a client that reads nothing keeps our writes waiting).
inline constexpr std::chrono::seconds kRevokeCloseGrace{1};
// The close frame of a refused connection: policy violation (RFC 6455
// section 7.4.1) and a reason the app can show.
inline constexpr uint16_t kCloseAccessRevoked = 1008;
inline constexpr std::string_view kAccessRevokedReason = "access revoked";

// "terminal auth callback is required"
extern const base::Error ErrAuthCallbackRequired;
// "http: server closed": Serve or ListenAndServe after Shutdown.
extern const base::Error ErrServerClosed;

// What the remote connect route asks the auth callback about.
struct AuthRequest {
  std::string SessionID;
  std::string TaskID;
  std::string RegistryKey;
  std::string LanToken;
  std::string AppDeviceID;
  std::string RemoteAddr;
  std::string TmuxSession;
  std::string TmuxWindow;
};

using AuthFunc = std::function<base::Error(const AuthRequest&)>;
using ValidateFunc = std::function<base::Error(const SessionInfo&)>;
using session_hook = std::function<void(const SessionInfo&)>;
using error_hook = std::function<void(const SessionInfo&, const base::Error&)>;

// Lifecycle hooks. Only the first four are called; the On* twins are folded
// into them when the server is created.
struct Hooks {
  session_hook Started;
  session_hook Detached;
  session_hook Closed;
  error_hook Error;
  session_hook OnStarted;
  session_hook OnDetached;
  session_hook OnClosed;
  error_hook OnError;
};

// The older form of the hooks.
struct Callbacks {
  session_hook OnStarted;
  session_hook OnDetached;
  session_hook OnClosed;
  error_hook OnError;
};

struct Config {
  std::string Addr;  // default ":18081"
  std::string Path;  // default "/terminal/connect"
  bool EnableLocalBrowser = false;
  std::string LocalBrowserPath;  // default "/terminal"
  std::string LocalConnectPath;  // default "/terminal/local/connect"
  // Both local routes need it as the query parameter "key"; a random one is
  // made when it is empty, so the local routes are never open without one.
  std::string LocalKey;
  LocalAuthFunc LocalAuth;       // default loopbackOnlyLocalAuth
  AuthFunc Auth;                 // required (or Validate)
  ValidateFunc Validate;
  NewSessionFunc NewSession;  // default: a shell with the default settings
  std::shared_ptr<terminal::SessionRegistry> SessionRegistry;
  terminal::Hooks Hooks;
  terminal::Callbacks Callbacks;
  // The clock of the failed-check windows; default the steady clock (tests
  // move it forward instead of waiting).
  std::function<std::chrono::steady_clock::time_point()> Now;
  // How often admitted remote connections are checked again with the auth
  // callback; zero or less: kDefaultReverifyInterval.
  std::chrono::steady_clock::duration ReverifyInterval{};
  // Whether an error of the auth callback is the control server refusing the
  // connection (it is then closed) rather than a failure to ask it (it stays
  // and is asked again next time). Default: every error refuses.
  std::function<bool(const base::Error&)> AuthRefused;
};

inline constexpr std::string_view kDefaultAddr = ":18081";
inline constexpr std::string_view kDefaultConnectPath = "/terminal/connect";
inline constexpr std::string_view kDefaultLocalBrowserPath = "/terminal";

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds Config.Addr and serves until the listener fails or Shutdown is
  // called; blocks its caller. Fails at once with ErrAuthCallbackRequired when
  // there is no auth callback.
  base::Error ListenAndServe();

  // The two halves of ListenAndServe, so that a caller can learn the bound
  // address (port 0) before serving.
  base::Error Listen();
  base::Error Serve();

  // The bound address as "host:port" once Listen succeeded, else empty.
  std::string BoundAddr() const;

  // Stops accepting, ends every open connection (each runs its end action and
  // hooks as usual) and waits for all of the server's tasks. Safe to call more
  // than once and from any thread but the server's own (not from a hook);
  // Serve then returns ErrServerClosed.
  void Shutdown();

  // Checks every open remote connection with the auth callback again now
  // rather than at the next period (the agent's credentials were renewed,
  // so earlier answers may have changed). Does not wait; any thread.
  void ReverifyNow();

  // The completed configuration.
  const Config& config() const { return cfg_; }

  // Open connections right now, upgraded or not (for tests and benchmarks).
  size_t OpenConnections() const;

  // The Content-Security-Policy every answer carries: the page may run only
  // its own inline scripts (by hash) and connect only back to this server.
  const std::string& ContentSecurityPolicy() const;

  struct Impl;

 private:
  friend std::unique_ptr<Server> NewServer(Config cfg);
  explicit Server(Config cfg);

  Config cfg_;
  std::unique_ptr<Impl> impl_;
};

// Fills the defaults and folds the hook forms; does not listen and does not fail.
std::unique_ptr<Server> NewServer(Config cfg);

// True for an error that only says the connection has ended: the end of input,
// a connection closed on this side, a broken pipe or a reset by the peer.
bool isExpectedConnectionClose(const base::Error& err);

}  // namespace terminal
