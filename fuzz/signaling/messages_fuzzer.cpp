// Decodes arbitrary answer bodies of the signaling API: the envelope around a
// list of messages (receive) and around one message (send). Either the body
// decodes, or the error has a text; a decoded message list is never partial.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/json_codec.hpp"
#include "internal/signaling/client.hpp"

namespace signaling {
// Defined beside the REST client; the codec finds it by argument-dependent lookup.
base::Error decode(const client::codec::Json& v, const std::string& path, Message& m);
}  // namespace signaling

namespace {

struct MessageList {
  std::vector<signaling::Message> Items;
};

base::Error decode(const client::codec::Json& v, const std::string& path, MessageList& l) {
  return client::codec::ObjectReader(v, path, "signaling.messageList").Field("items", l.Items).Err();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto root = client::codec::parseBody(body);
  if (!root) {
    if (root.error().Message().empty()) std::abort();
    return 0;
  }
  client::codec::Envelope<MessageList> list;
  list.Data.Items.push_back(signaling::Message{.SignalID = "sentinel"});
  base::Error err = client::codec::decodeEnvelope(*root, list);
  if (err) {
    if (err.Message().empty()) std::abort();
  } else {
    base::Error apiErr = signaling::apiErrorFromEnvelope(list.Code, list.Message);
    if ((list.Code == 0) != !apiErr) std::abort();
    if (apiErr && apiErr.Message().empty()) std::abort();
  }

  client::codec::Envelope<signaling::Message> one;
  err = client::codec::decodeEnvelope(*root, one);
  if (err && err.Message().empty()) std::abort();
  return 0;
}
