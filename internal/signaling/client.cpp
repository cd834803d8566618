#include "internal/signaling/client.hpp"

#include <utility>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/client/json_codec.hpp"
#include "internal/client/redact.hpp"

namespace signaling {

const base::Error ErrNoMessage = base::NewError("no signaling message available");

namespace {

using Json = client::codec::Json;

const base::Error errRoomClosed = base::NewError("signaling room is closed");

struct MessageList {
  std::vector<Message> Items;
};

}  // namespace

// Found by argument-dependent lookup from the codec's object reader.
base::Error decode(const Json& v, const std::string& path, Message& m) {
  return client::codec::ObjectReader(v, path, "signaling.Message")
      .Field("signal_id", m.SignalID)
      .Field("room_id", m.RoomID)
      .Field("task_id", m.TaskID)
      .Field("device_id", m.DeviceID)
      .Field("from", m.From)
      .Field("to", m.To)
      .Field("type", m.Type)
      .Field("payload", m.Payload)
      .Field("created_at", m.CreatedAt)
      .Err();
}

namespace {

base::Error decode(const Json& v, const std::string& path, MessageList& l) {
  return client::codec::ObjectReader(v, path, "signaling.messageList").Field("items", l.Items).Err();
}

}  // namespace

std::string APIError::Message() const {
  return base::Sprintf("api error code=%lld message=%s", static_cast<long long>(Code), ServerMessage.c_str());
}

base::Error apiErrorFromEnvelope(int64_t code, const std::string& message) {
  if (code == 0) return base::Error();
  return base::MakeError<APIError>(code, message);
}

RESTClient::RESTClient(std::string baseURL, std::shared_ptr<client::HttpClient> http)
    : baseURL_(std::move(baseURL)), http_(std::move(http)) {}

std::shared_ptr<RESTClient> NewRESTClient(const std::string& baseURL, std::shared_ptr<client::HttpClient> http) {
  std::string base = baseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (!http) http = std::make_shared<client::HttpClient>();
  return std::make_shared<RESTClient>(std::move(base), std::move(http));
}

base::Result<std::string> RESTClient::exchange(const base::Context& ctx, const std::string& method,
                                               const std::string& path, const std::string* body,
                                               const std::string& accessToken) const {
  client::Headers headers = {{"Content-Type", "application/json"}};
  if (!accessToken.empty()) headers.emplace_back("Authorization", "Bearer " + accessToken);
  auto resp = http_->Do(ctx, method, baseURL_ + path, headers, body ? std::string_view(*body) : std::string_view());
  if (!resp.ok()) return resp.error();
  return std::move(resp->Body);
}

template <class Envelope>
base::Error RESTClient::doJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                               const std::string* body, const std::string& accessToken, Envelope& out) const {
  base::Result<std::string> text = exchange(ctx, method, path, body, accessToken);
  if (!text.ok()) return text.error();
  base::Error err;
  base::Result<Json> root = client::codec::parseBody(*text);
  if (!root.ok()) {
    err = root.error();
  } else {
    err = client::codec::decodeEnvelope(*root, out);
  }
  if (err) return base::WrapText("decode response: ", err, " body=" + client::redactSecrets(*text));
  return base::Error();
}

base::Result<std::shared_ptr<Room>> RESTClient::JoinRoom(const base::Context&, const std::string& accessToken,
                                                         const std::string& roomID, const std::string& role) {
  if (roomID.empty()) return base::NewError("room id is required");
  if (accessToken.empty()) return base::NewError("access token is required");
  if (role != "app" && role != "agent") return base::NewError("invalid signaling role");
  std::shared_ptr<Room> room = std::make_shared<restRoom>(shared_from_this(), accessToken, roomID, role);
  return room;
}

restRoom::restRoom(std::shared_ptr<const RESTClient> client, std::string accessToken, std::string roomID,
                   std::string role)
    : client_(std::move(client)),
      accessToken_(std::move(accessToken)),
      roomID_(std::move(roomID)),
      role_(std::move(role)) {}

std::string restRoom::messagesPath() const {
  return "/api/terminal/signaling/rooms/" + client::PathEscape(roomID_) + "/messages";
}

std::string restRoom::afterSignalID() const {
  std::lock_guard<std::mutex> lock(cursorMu_);
  return afterSignalID_;
}

base::Error restRoom::Send(const base::Context& ctx, const Message& msg) {
  if (closed_.load()) return errRoomClosed;
  // Only the sender's three members travel; the server fills in the rest.
  // Keys in the order a sorted-map writer produces them.
  Json body = Json::object();
  body["from"] = msg.From;
  body["payload"] = msg.Payload;
  body["type"] = msg.Type;
  base::Result<std::string> text = client::codec::dump(body);
  if (!text.ok()) return text.error();
  client::codec::Envelope<Message> env;
  if (base::Error err = client_->doJSON(ctx, "POST", messagesPath(), &*text, accessToken_, env)) return err;
  return apiErrorFromEnvelope(env.Code, env.Message);
}

base::Result<Message> restRoom::Receive(const base::Context& ctx) {
  if (closed_.load()) return errRoomClosed;
  std::string cursor = afterSignalID();
  // Form encoding with the keys in sorted order.
  std::string query = cursor.empty() ? "role=" + client::QueryEscape(role_)
                                     : "after_signal_id=" + client::QueryEscape(cursor) +
                                           "&role=" + client::QueryEscape(role_);
  client::codec::Envelope<MessageList> env;
  if (base::Error err = client_->doJSON(ctx, "GET", messagesPath() + "?" + query, nullptr, accessToken_, env)) {
    return err;
  }
  if (base::Error err = apiErrorFromEnvelope(env.Code, env.Message)) return err;
  if (env.Data.Items.empty()) return ErrNoMessage;
  // Only the oldest is taken; the next call asks again for everything after it.
  Message first = std::move(env.Data.Items.front());
  {
    std::lock_guard<std::mutex> lock(cursorMu_);
    afterSignalID_ = first.SignalID;
  }
  return first;
}

base::Error restRoom::Close() {
  closed_.store(true);
  return base::Error();
}

}  // namespace signaling
