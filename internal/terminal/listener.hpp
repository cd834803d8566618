// The accepting side of the terminal server: the listening socket, the
// connection budgets, and request heads read (with their size and time
// limits) on the process's event loop. A complete head is handed on with the
// connection; refusals (503) and unreadable heads are answered here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminal/websocket.hpp"

namespace terminal {

// Holds one unit of a limit until it is destroyed.
class Slot {
 public:
  explicit Slot(std::function<void()> release) : release_(std::move(release)) {}
  ~Slot() {
    if (release_) release_();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::function<void()> release_;
};

// Connections before the upgrade, in all and per peer address, and upgraded
// connections. Shared with the slots, which may outlive the server's loop.
class ConnLimits : public std::enable_shared_from_this<ConnLimits> {
 public:
  // Null when a head budget (all, or this peer's) is used up.
  std::unique_ptr<Slot> AcquireHead(const std::string& peer);
  // Null when the upgraded budget is used up.
  std::unique_ptr<Slot> AcquireUpgraded();

 private:
  void releaseHead(const std::string& peer);

  std::mutex mu_;  // guards the counts
  size_t heads_ = 0;
  std::unordered_map<std::string, size_t> headsPerPeer_;
  size_t upgraded_ = 0;
};

// Counts a connection for as long as any part of the server still holds it.
class ConnToken {
 public:
  explicit ConnToken(std::shared_ptr<std::atomic<size_t>> counter) : counter_(std::move(counter)) { ++*counter_; }
  ~ConnToken() { --*counter_; }
  ConnToken(const ConnToken&) = delete;
  ConnToken& operator=(const ConnToken&) = delete;

 private:
  std::shared_ptr<std::atomic<size_t>> counter_;
};

// The socket after the request head, served on a strand of its own by
// coroutines: reads first hand out the bytes the head parser had already
// buffered; one reader at a time; writes are taken in turn (a write waits
// for the one before it). Close only shuts the socket down, so a pending
// read or write ends; the descriptor itself is released with the last owner.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  Conn(Strand strand, boost::asio::ip::tcp::socket sock, std::string buffered, std::unique_ptr<ConnToken> token,
       std::unique_ptr<Slot> head);
  ~Conn();

  const Strand& strand() const { return strand_; }

  // The connection is upgraded: it leaves the head budget for the upgraded one.
  void Upgraded(std::unique_ptr<Slot> slot) { slot_ = std::move(slot); }
  // Released when the connection object goes, after its socket and its
  // count in Open: whoever waits for it may take it as gone for good.
  void SetTracker(std::unique_ptr<Slot> tracker) { tracker_ = std::move(tracker); }

  // All of `data` (the caller keeps it alive until the write completes).
  boost::asio::awaitable<base::Error> Write(std::string_view data);
  // One server frame, header and payload in one gathered write.
  boost::asio::awaitable<base::Error> WriteFrame(uint8_t opcode, std::string_view payload);
  // One server frame whose payload is `parts` joined, each part written from
  // where it lies (the caller keeps them alive until the write completes).
  boost::asio::awaitable<base::Error> WriteFrameParts(uint8_t opcode, std::span<const std::string_view> parts);
  // Text frames, each with its payload in parts as WriteFrameParts takes
  // them, all in one gathered write.
  boost::asio::awaitable<base::Error> WriteTextFrames(std::span<const std::array<std::string_view, 5>> frames);
  // The next client frame, with readClientFrame's errors and checks.
  boost::asio::awaitable<base::Result<ClientFrame>> ReadFrame();

  // On the strand.
  void Close();
  // Raised by Close: whatever the connection waits for other than its socket
  // is given up.
  const base::Signal& Closing() const { return closing_; }
  // From any thread.
  void CloseSoon();

  // After an HTTP reply: finish sending, give the client a moment to close its
  // side and read away what it still sends, so that unread request bytes do
  // not turn the close into a reset that could swallow the reply.
  boost::asio::awaitable<void> CloseAfterReply();

 private:
  boost::asio::awaitable<base::Error> writeBuffers(std::vector<boost::asio::const_buffer> buffers);
  base::Error readError(const boost::system::error_code& ec) const;

  std::unique_ptr<Slot> tracker_;  // first: released last
  Strand strand_;
  boost::asio::ip::tcp::socket sock_;
  std::string rx_;   // received and not yet taken, from rxPos_
  size_t rxPos_ = 0;
  bool closed_ = false;
  base::Signal closing_;
  bool writing_ = false;
  boost::asio::steady_timer writeIdle_;  // never expires; cancelled when a write ends
  std::unique_ptr<ConnToken> token_;
  std::unique_ptr<Slot> slot_;  // the head or the upgraded slot
};

// Every HTTP answer of the server (the 101 alone has its fixed form): no
// framing, no sniffing, no caching, no referrer, and the page's policy.
std::string replyText(int status, std::string_view contentType, std::string body, const std::string& csp);

// Shared: the accept loop and the head readers run on the process's event
// loop and keep it alive until they have ended, whoever dropped it first.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Gets each connection whose head was read, on a loop thread.
  using head_handler = std::function<void(std::shared_ptr<Conn>, HTTPRequest)>;
  // Told once when accepting failed for good (Failure says why).
  using failure_handler = std::function<void()>;

  Listener(boost::asio::io_context& ioc, std::string csp, head_handler onHead, failure_handler onFailure);
  ~Listener();

  // Binds `addr` ("host:port", ":port", "[v6]:port", a name) close-on-exec.
  base::Error Listen(const std::string& addr);
  bool Listening() const { return acceptor_.has_value(); }
  // The bound address as "host:port" once Listen succeeded, else empty.
  std::string BoundAddr() const;

  // Starts accepting, on the listener's strand.
  void Start();
  // Stops accepting; from any thread but the handlers'. Once it returns,
  // neither handler runs again: the owner of what they call may go.
  void Stop();
  base::Error Failure() const;

  // Connections the server still holds, upgraded or not.
  size_t Open() const { return open_->load(); }
  ConnLimits& Limits() { return *limits_; }

 private:
  struct HeadRead;
  struct Refusal;

  void doAccept();
  void acceptReady(boost::system::error_code ec);  // POSIX: the acceptor is readable (or failed)
  void retryAcceptLater();
  void fail(base::Error err);
  void startHead(boost::asio::ip::tcp::socket sock, const Conn::Strand& strand);
  void refuse(boost::asio::ip::tcp::socket sock);
  static void drain(const std::shared_ptr<Refusal>& r);
  void onHead(const std::shared_ptr<HeadRead>& head, boost::system::error_code ec);

  boost::asio::io_context& ioc_;
  // The acceptor, its retry timer and Stop's closing of them stay in order here.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  const std::string csp_;
  const head_handler onHead_;
  const failure_handler onFailure_;
  // Held shared while a handler runs; Stop closes it under the unique lock.
  std::shared_mutex gateMu_;
  bool gateOpen_ = true;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retryTimer_;
  std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> lingering_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<ConnLimits> limits_ = std::make_shared<ConnLimits>();
  mutable std::mutex mu_;  // guards boundAddr_ and failure_
  std::string boundAddr_;
  base::Error failure_;
};

}  // namespace terminal
