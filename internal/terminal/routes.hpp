// The server's routes: which path a request names, the remote connect route
// (admitted by the auth callback, with failed checks counted per prefix),
// the loopback page and its connect route (admitted by LocalAccess), error
// answers, and the WebSocket upgrade that hands a connection to its session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/worker_pool.hpp"
#include "internal/terminal/auth_queue.hpp"
#include "internal/terminal/connection.hpp"
#include "internal/terminal/listener.hpp"
#include "internal/terminal/local_access.hpp"
#include "internal/terminal/reverifier.hpp"
#include "internal/terminal/session_info.hpp"
#include "internal/terminal/websocket.hpp"

namespace terminal {

struct Config;

// Percent-decoding; `plusIsSpace` for query components. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

// The first value of each key of a query; pairs that do not decode, or whose
// key holds a semicolon, are skipped.
class Query {
 public:
  explicit Query(std::string_view raw);
  std::string Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Fills Path and RawQuery from Target (origin or absolute form); false when
// the path does not decode.
bool splitTarget(HTTPRequest& req);

// Failed checks of a secret (a token, the local key) per peer prefix, in
// fixed windows that start with a prefix's first failure. Checks still
// running count against the limit too, so a burst of parallel guesses cannot
// overshoot it.
class FailedAuths {
 public:
  explicit FailedAuths(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}

  // False when the prefix has used up its checks; otherwise the caller runs
  // one check and reports it with End.
  bool Begin(const std::string& prefix);
  void End(const std::string& prefix, bool failed);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int failures = 0;
    int running = 0;
  };

  bool expired(const Window& w) const;
  void makeRoom();

  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;  // guards peers_
  std::unordered_map<std::string, Window> peers_;
};

class Routes {
 public:
  // The token checks run on `authPool`, admitted by an AuthQueue; an
  // upgraded connection is served through `host`.
  Routes(const Config& cfg, const std::string& csp, ConnLimits& limits, base::WorkerPool& authPool,
         ConnectionHost& host);

  // Answers one request head on the connection's strand; for an upgrade,
  // serves the connection to its end.
  boost::asio::awaitable<void> Dispatch(std::shared_ptr<Conn> conn, HTTPRequest req);

  // Open remote connections are checked again at once; see Server::ReverifyNow.
  void ReverifyNow() { reverifier_->Now(); }
  // Shutting down: no connection is checked again.
  void StopReverifying() { reverifier_->Stop(); }

 private:
  enum class Route { kConnect, kLocalBrowser, kLocalConnect };

  std::optional<Route> route(const std::string& path) const;
  boost::asio::awaitable<void> reply(const std::shared_ptr<Conn>& conn, int status, std::string_view contentType,
                                     std::string body);
  boost::asio::awaitable<void> replyError(const std::shared_ptr<Conn>& conn, int status, std::string_view message);
  boost::asio::awaitable<void> handleConnect(const std::shared_ptr<Conn>& conn, const HTTPRequest& req);
  // Runs a token check in its prefix's turn; nullopt when the line is full.
  boost::asio::awaitable<std::optional<base::Error>> check(const std::string& prefix, std::function<base::Error()> fn);
  // Whether a local route's request may go on; else it has been answered.
  boost::asio::awaitable<bool> admitLocal(const std::shared_ptr<Conn>& conn, const HTTPRequest& req,
                                          const std::string& givenKey, bool checkOrigin);
  boost::asio::awaitable<void> handleLocalBrowser(const std::shared_ptr<Conn>& conn, const HTTPRequest& req);
  boost::asio::awaitable<void> handleLocalConnect(const std::shared_ptr<Conn>& conn, const HTTPRequest& req);
  boost::asio::awaitable<void> upgrade(const std::shared_ptr<Conn>& conn, const HTTPRequest& req,
                                       const SessionInfo& info);

  const Config& cfg_;
  const std::string& csp_;
  ConnLimits& limits_;
  std::shared_ptr<AuthQueue> authQueue_;
  std::shared_ptr<Reverifier> reverifier_;
  ConnectionHost& host_;
  LocalAccess local_;
  FailedAuths failedAuths_;
  FailedAuths failedKeys_;  // wrong local keys
};

}  // namespace terminal
