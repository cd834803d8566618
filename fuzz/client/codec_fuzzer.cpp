// Decodes arbitrary answer bodies as the envelope of each control API
// operation. The first byte picks the operation, the rest is the body.
// A body either decodes or gives a non-empty error text; nothing it holds may
// crash the reader, and whatever was read writes back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/json_codec.hpp"
#include "internal/client/model.hpp"

namespace {

template <class T>
void decodeAs(const client::codec::Json& root) {
  client::codec::Envelope<T> env;
  base::Error err = client::codec::decodeEnvelope(root, env);
  if (err && err.Message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto root = client::codec::parseBody(body);
  if (!root) {
    if (root.error().Message().empty()) std::abort();
    return 0;
  }
  switch (pick % 9) {
    case 0: decodeAs<client::TokenPair>(*root); break;
    case 1: decodeAs<client::Device>(*root); break;
    case 2: decodeAs<client::Session>(*root); break;
    case 3: decodeAs<client::SessionTimeline>(*root); break;
    case 4: decodeAs<client::TerminalVerifyResponse>(*root); break;
    case 5: decodeAs<client::TerminalSignalingRooms>(*root); break;
    case 6: decodeAs<std::map<std::string, bool>>(*root); break;
    case 7: decodeAs<std::vector<client::ICEServer>>(*root); break;
    default: {
      // Whatever parsed writes back and parses again to the same value.
      auto text = client::codec::dump(*root);
      if (!text) std::abort();
      auto again = client::codec::parseBody(*text);
      if (!again || *again != *root) std::abort();
    }
  }
  return 0;
}
