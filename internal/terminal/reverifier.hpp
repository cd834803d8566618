// Asks the auth callback again about every open remote connection, once a
// period and whenever the owner says the answers may have changed (the agent
// logged in again), and closes the connections the control server now
// refuses. An admission is only as good as the session behind it: a session
// closed at the control server must not leave its LAN connection open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/base/error.hpp"
#include "internal/terminal/auth_queue.hpp"
#include "internal/terminal/listener.hpp"
#include "internal/terminal/server.hpp"

namespace terminal {

// Shared with its timer and with the checks in flight, which may outlive the
// server. Everything but the public calls runs on its own strand.
class Reverifier : public std::enable_shared_from_this<Reverifier> {
 public:
  using refusal_test = std::function<bool(const base::Error&)>;

  // The checks go through `queue` on a line of their own, at most
  // kMaxReverifyChecks at once; `refused` tells a refusal from a failure to
  // ask.
  Reverifier(boost::asio::io_context& ioc, std::shared_ptr<AuthQueue> queue, AuthFunc auth, refusal_test refused,
             std::chrono::steady_clock::duration period);

  // Watches `conn`, admitted with `req`, until the returned slot goes. Any thread.
  std::unique_ptr<Slot> Watch(const std::shared_ptr<Conn>& conn, AuthRequest req);
  // Checks every watched connection now, without waiting for the period. Any thread.
  void Now();
  // No check starts any more and none closes a connection. Any thread.
  void Stop();

 private:
  struct Entry {
    std::weak_ptr<Conn> conn;
    AuthRequest req;
    bool due = false;  // lined up or being checked
  };

  void add(uint64_t id, Entry entry);
  void remove(uint64_t id);
  void arm();
  void pass();
  void feed();
  void checked(uint64_t id, base::Error err);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  // Weak: the queue runs its checks on the server's pool, so it must not
  // outlive the server through this object.
  const std::weak_ptr<AuthQueue> queue_;
  const AuthFunc auth_;
  const refusal_test refused_;
  const std::chrono::steady_clock::duration period_;
  std::atomic<uint64_t> nextId_{1};

  // On the strand only.
  boost::asio::steady_timer timer_;
  bool armed_ = false;  // the timer runs only while a connection is watched
  bool stopped_ = false;
  std::map<uint64_t, Entry> watched_;
  std::deque<uint64_t> pending_;  // due, not yet handed to the queue
  size_t inFlight_ = 0;
};

}  // namespace terminal
