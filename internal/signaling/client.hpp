// The signaling room client: the agent posts its own messages to a room on the
// control server and reads the app's messages one at a time after a cursor.
// Transport only: what an offer or a candidate is, is the handshake's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/result.hpp"
#include "internal/client/http.hpp"

namespace signaling {

// One signaling message as the server lists it.
struct Message {
  std::string SignalID;  // "signal_id": server-assigned; the receive cursor
  std::string RoomID;    // "room_id"
  std::string TaskID;    // "task_id"
  std::string DeviceID;  // "device_id"
  std::string From;      // "from": "app" or "agent"
  std::string To;        // "to"
  std::string Type;      // "type": "offer", "answer", "candidate", ...
  std::string Payload;   // "payload": a JSON document held as text
  int64_t CreatedAt = 0; // "created_at": not interpreted
};

// "no signaling message available": the room has nothing after the cursor.
extern const base::Error ErrNoMessage;

// A non-zero envelope code from the signaling API.
class APIError final : public base::ErrorNode {
 public:
  APIError(int64_t code, std::string message) : Code(code), ServerMessage(std::move(message)) {}
  // "api error code=%d message=%s"
  std::string Message() const override;

  const int64_t Code;
  const std::string ServerMessage;
};

base::Error apiErrorFromEnvelope(int64_t code, const std::string& message);

// A joined room, driven by one task at a time; Close may come from another.
class Room {
 public:
  virtual ~Room() = default;
  virtual base::Error Send(const base::Context& ctx, const Message& msg) = 0;
  virtual base::Result<Message> Receive(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::shared_ptr<Room>> JoinRoom(const base::Context& ctx, const std::string& accessToken,
                                                       const std::string& roomID, const std::string& role) = 0;
};

// The REST implementation; one client may serve several rooms at once.
class RESTClient final : public Client, public std::enable_shared_from_this<RESTClient> {
 public:
  RESTClient(std::string baseURL, std::shared_ptr<client::HttpClient> http);

  base::Result<std::shared_ptr<Room>> JoinRoom(const base::Context& ctx, const std::string& accessToken,
                                               const std::string& roomID, const std::string& role) override;

  const std::string& BaseURL() const { return baseURL_; }

  // One exchange: `body` (when given) is sent as JSON, the answer is decoded
  // whatever its HTTP status. A body that does not decode gives
  // "decode response: %w body=%s".
  template <class Envelope>
  base::Error doJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                     const std::string* body, const std::string& accessToken, Envelope& out) const;

 private:
  base::Result<std::string> exchange(const base::Context& ctx, const std::string& method, const std::string& path,
                                     const std::string* body, const std::string& accessToken) const;

  std::string baseURL_;
  std::shared_ptr<client::HttpClient> http_;
};

// Stores the base URL without one trailing "/". A missing HTTP client is
// replaced by one with the usual 10 s time-out.
std::shared_ptr<RESTClient> NewRESTClient(const std::string& baseURL, std::shared_ptr<client::HttpClient> http);

class restRoom final : public Room {
 public:
  restRoom(std::shared_ptr<const RESTClient> client, std::string accessToken, std::string roomID, std::string role);

  base::Error Send(const base::Context& ctx, const Message& msg) override;
  base::Result<Message> Receive(const base::Context& ctx) override;
  base::Error Close() override;

  std::string messagesPath() const;
  // The cursor: the signal id of the last message received.
  std::string afterSignalID() const;

 private:
  std::shared_ptr<const RESTClient> client_;
  const std::string accessToken_;
  const std::string roomID_;
  const std::string role_;
  mutable std::mutex cursorMu_;  // guards afterSignalID_ (read by tests from another thread)
  std::string afterSignalID_;
  std::atomic<bool> closed_{false};
};

}  // namespace signaling
