#include "internal/terminal/reverifier.hpp"

#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.hpp"
#include "internal/terminal/websocket.hpp"

namespace terminal {

namespace asio = boost::asio;

namespace {

// Not a peer prefix (those are addresses), so the re-checks take their turn
// in the queue as a network of their own.
const std::string kReverifyLine = "reverify";

asio::awaitable<void> closeRevoked(std::shared_ptr<Conn> conn) {
  const std::string payload = closePayload(kCloseAccessRevoked, kAccessRevokedReason);
  // The frame may wait behind output the client does not read; the
  // connection goes after the grace whether or not it was sent.
  auto grace = std::make_shared<asio::steady_timer>(conn->strand(), kRevokeCloseGrace);
  grace->async_wait([conn, grace](boost::system::error_code) { conn->Close(); });
  (void)co_await conn->WriteFrame(kOpcodeClose, payload);
  conn->Close();
  grace->cancel();
}

}  // namespace

Reverifier::Reverifier(asio::io_context& ioc, std::shared_ptr<AuthQueue> queue, AuthFunc auth, refusal_test refused,
                       std::chrono::steady_clock::duration period)
    : strand_(asio::make_strand(ioc)),
      queue_(std::move(queue)),
      auth_(std::move(auth)),
      refused_(std::move(refused)),
      period_(period),
      timer_(strand_) {}

std::unique_ptr<Slot> Reverifier::Watch(const std::shared_ptr<Conn>& conn, AuthRequest req) {
  const uint64_t id = nextId_++;
  asio::post(strand_, [self = shared_from_this(), id, entry = Entry{conn, std::move(req)}]() mutable {
    self->add(id, std::move(entry));
  });
  return std::make_unique<Slot>([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self, id] { self->remove(id); });
  });
}

void Reverifier::Now() {
  asio::post(strand_, [self = shared_from_this()] { self->pass(); });
}

void Reverifier::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->watched_.clear();
    self->pending_.clear();
    self->timer_.cancel();
  });
}

void Reverifier::add(uint64_t id, Entry entry) {
  if (stopped_) return;
  watched_.emplace(id, std::move(entry));
  arm();
}

void Reverifier::remove(uint64_t id) {
  // A pending id is skipped when its turn comes; a check in flight finds
  // nothing to close.
  watched_.erase(id);
}

void Reverifier::arm() {
  if (armed_ || stopped_) return;
  armed_ = true;
  timer_.expires_after(period_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->armed_ = false;
    if (ec || self->stopped_ || self->watched_.empty()) return;
    self->pass();
    self->arm();
  });
}

void Reverifier::pass() {
  if (stopped_) return;
  for (auto& [id, entry] : watched_) {
    // One already lined up or being asked about is not asked twice.
    if (entry.due) continue;
    entry.due = true;
    pending_.push_back(id);
  }
  feed();
}

void Reverifier::feed() {
  auto queue = queue_.lock();
  if (!queue) return;
  while (!stopped_ && inFlight_ < kMaxReverifyChecks && !pending_.empty()) {
    const uint64_t id = pending_.front();
    pending_.pop_front();
    auto it = watched_.find(id);
    if (it == watched_.end()) continue;
    // The callback may wait for the control server's whole time-out: on the
    // token-check threads, never here.
    auto check = [auth = auth_, req = it->second.req] { return auth(req); };
    auto done = [weak = weak_from_this(), id](base::Error err) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand_, [self, id, err = std::move(err)]() mutable { self->checked(id, std::move(err)); });
    };
    if (!queue->Submit(kReverifyLine, std::move(check), std::move(done))) {
      // The line is full: this one and the rest wait for the next pass.
      it->second.due = false;
      for (uint64_t rest : pending_) {
        auto r = watched_.find(rest);
        if (r != watched_.end()) r->second.due = false;
      }
      pending_.clear();
      return;
    }
    ++inFlight_;
  }
}

void Reverifier::checked(uint64_t id, base::Error err) {
  --inFlight_;
  auto it = watched_.find(id);
  if (it != watched_.end() && !stopped_) {
    Entry& entry = it->second;
    entry.due = false;
    if (err) {
      const AuthRequest& r = entry.req;
      if (refused_(err)) {
        base::Logf("terminal access revoked session_id=%s app_device_id=%s remote_addr=%s err=%s",
                   r.SessionID.c_str(), r.AppDeviceID.c_str(), r.RemoteAddr.c_str(), err.Message().c_str());
        if (auto conn = entry.conn.lock()) {
          asio::co_spawn(conn->strand(), closeRevoked(conn), asio::detached);
        }
        watched_.erase(it);
      } else {
        base::Logf("terminal access recheck failed, connection kept session_id=%s remote_addr=%s err=%s",
                   r.SessionID.c_str(), r.RemoteAddr.c_str(), err.Message().c_str());
      }
    }
  }
  feed();
}

}  // namespace terminal
