// The accepting side of the terminal server: the listening socket, the
// connection budgets, and request heads read (with their size and time
// limits) on the server's io_context. A complete head is handed on with the
// connection; refusals (503) and unreadable heads are answered here.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/error.hpp"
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

// The socket after the request head: reads first hand out the bytes the head
// parser had already buffered. Reads belong to one task; frame writes are
// serialised by writeMu; Close may come from any task and only shuts the
// socket down, so a blocked read or write returns; the descriptor itself is
// released with the last owner.
class Conn final : public ByteReader, public ByteWriter {
 public:
  Conn(boost::asio::ip::tcp::socket sock, std::string buffered, std::unique_ptr<ConnToken> token,
       std::unique_ptr<Slot> head);
  ~Conn() override;

  // The connection is upgraded: it leaves the head budget for the upgraded one.
  void Upgraded(std::unique_ptr<Slot> slot) { slot_ = std::move(slot); }

  base::Result<size_t> Read(char* buf, size_t n) override;
  // One write of all of `data`. Frame writers hold writeMu around it.
  base::Error Write(std::string_view data) override;
  base::Error WriteFrame(uint8_t opcode, std::string_view payload);
  void Close();

  // After an HTTP reply: finish sending, give the client a moment to close its
  // side and read away what it still sends, so that unread request bytes do
  // not turn the close into a reset that could swallow the reply.
  void CloseAfterReply(const std::shared_ptr<Conn>& self);

 private:
  boost::asio::ip::tcp::socket sock_;
  std::string buffered_;
  size_t bufPos_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;  // held around every frame; nothing is taken while holding it
  std::unique_ptr<ConnToken> token_;
  std::unique_ptr<Slot> slot_;  // the head or the upgraded slot; one task changes it
};

// Every HTTP answer of the server (the 101 alone has its fixed form): no
// framing, no sniffing, no caching, no referrer, and the page's policy.
std::string replyText(int status, std::string_view contentType, std::string body, const std::string& csp);

class Listener {
 public:
  // Gets each connection whose head was read, on the io_context's thread.
  using head_handler = std::function<void(std::shared_ptr<Conn>, HTTPRequest)>;

  Listener(boost::asio::io_context& ioc, const std::string& csp, head_handler onHead);
  ~Listener();

  // Binds `addr` ("host:port", ":port", "[v6]:port", a name) close-on-exec.
  base::Error Listen(const std::string& addr);
  bool Listening() const { return acceptor_.has_value(); }
  // The bound address as "host:port" once Listen succeeded, else empty.
  std::string BoundAddr() const;

  // Starts accepting; runs on the io_context. A failure of the listener
  // itself is kept (Failure) and stops the io_context.
  void Start();
  // Stops accepting; on the io_context's thread.
  void Stop();
  const base::Error& Failure() const { return failure_; }

  // Connections the server still holds, upgraded or not.
  size_t Open() const { return open_->load(); }
  ConnLimits& Limits() { return *limits_; }

 private:
  struct HeadRead;
  struct Refusal;

  void doAccept();
  void retryAcceptLater();
  void fail(base::Error err);
  void startHead(boost::asio::ip::tcp::socket sock);
  void refuse(boost::asio::ip::tcp::socket sock);
  static void drain(const std::shared_ptr<Refusal>& r);
  void onHead(const std::shared_ptr<HeadRead>& head, boost::system::error_code ec);

  boost::asio::io_context& ioc_;
  const std::string& csp_;
  head_handler onHead_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retryTimer_;
  std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<size_t>> lingering_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<ConnLimits> limits_ = std::make_shared<ConnLimits>();
  base::Error failure_;  // set on the io thread
  mutable std::mutex mu_;  // guards boundAddr_
  std::string boundAddr_;
};

}  // namespace terminal
