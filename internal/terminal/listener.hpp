// The accepting side of the terminal server: the listening socket, the
// connection budgets, and request heads read (with their size and time
// limits) on the process's event loop. A complete head is handed on with the
// connection; refusals (503) and unreadable heads are answered here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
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

// Connections before the upgrade ("heads"), in all and per peer prefix, the
// heads that wait for a place, and upgraded connections. Shared with the
// slots, which may outlive the server's loop; any thread may call it. The
// handlers it is given are called outside its lock.
class ConnLimits : public std::enable_shared_from_this<ConnLimits> {
 public:
  using Clock = std::chrono::steady_clock;
  // Closes a head that lost its place (it is on its own strand, so this only
  // posts there).
  using evict_handler = std::function<void()>;
  // Hands a waiting head its place with the head's id, or a null slot when
  // the listener stopped; called on whichever thread freed the place.
  using grant_handler = std::function<void(std::unique_ptr<Slot>, uint64_t)>;

  // A place for a new head from `prefix` (see peerPrefix): a free one, or
  // the place of the oldest idle head in its way, whose `evict` of its own
  // is then called. Null when neither is there now. `id` names the head for
  // HeadComplete.
  std::unique_ptr<Slot> AcquireHead(const std::string& prefix, evict_handler evict, uint64_t& id);
  // The head is read: from now on it is being answered, never idle. False
  // when it was evicted meanwhile and must be dropped.
  bool HeadComplete(uint64_t id);
  // Lines a head up for the next place its prefix may take. False when the
  // line is full (in all or for the prefix) or the listener stopped.
  bool WaitForHead(const std::string& prefix, evict_handler evict, grant_handler grant, uint64_t& ticket);
  // Leaves the line; false when the place was granted already (the grant
  // has run or is running).
  bool CancelWait(uint64_t ticket);
  // When AcquireHead may next find an idle head to evict for `prefix`: now
  // when it already may, nullopt when every head in its way is answered.
  std::optional<Clock::time_point> NextIdle(const std::string& prefix);
  // The listener stopped: every waiting head is woken without a place and
  // none lines up again.
  void Close();

  // Null when the upgraded budget is used up.
  std::unique_ptr<Slot> AcquireUpgraded();

 private:
  struct Head {
    std::string prefix;
    Clock::time_point start;
    bool complete = false;
    evict_handler evict;
  };
  struct Waiter {
    uint64_t ticket;
    std::string prefix;
    evict_handler evict;
    grant_handler grant;
  };
  struct Grant {
    grant_handler grant;
    std::unique_ptr<Slot> slot;
    uint64_t id;
  };
  using HeadMap = std::map<uint64_t, Head>;

  bool hasRoomLocked(const std::string& prefix) const;
  std::unique_ptr<Slot> takeLocked(const std::string& prefix, evict_handler evict, uint64_t& id);
  HeadMap::iterator victimLocked(const std::string& prefix);
  void eraseLocked(HeadMap::iterator it);
  std::vector<Grant> grantLocked();
  void releaseHead(uint64_t id);

  std::mutex mu_;  // guards everything below
  uint64_t nextId_ = 1;
  HeadMap heads_;  // by id, which is also the order they got their places
  std::unordered_map<std::string, size_t> headsPerPrefix_;
  std::list<Waiter> waiters_;  // in the order they lined up
  std::unordered_map<std::string, size_t> waitersPerPrefix_;
  bool closed_ = false;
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
  static ConnLimits::evict_handler evictor(const std::shared_ptr<HeadRead>& head);
  boost::asio::awaitable<void> waitForPlace(std::shared_ptr<HeadRead> head, std::string prefix);
  void readHead(const std::shared_ptr<HeadRead>& head);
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
