// Decodes arbitrary payloads as client terminal messages and encodes arbitrary
// bytes as output, checking that both sides stay within their contracts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/terminal/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto msg = terminal::DecodeInputMessage(payload, terminal::kDecodeWebSocketPhrase);
  if (msg) {
    if (terminal::CheckMessageType(msg->Type)) std::abort();
    auto text = terminal::InputText(*msg);
    if (text && text->empty()) std::abort();
  } else if (msg.error().Message().empty()) {
    std::abort();
  }

  // Any shell output must become one JSON object whose text reads back
  // unchanged when it was valid UTF-8.
  terminal::OutputMessage out;
  out.Data = std::string(payload);
  out.Text = out.Data;
  auto encoded = terminal::EncodeOutputMessage(out);
  if (!encoded) std::abort();
  auto parsed = nlohmann::json::parse(*encoded, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.value("type", "") != "output") std::abort();
  bool validUTF8 = true;
  try {
    (void)nlohmann::json(std::string(payload)).dump();
  } catch (const nlohmann::json::exception&) {
    validUTF8 = false;
  }
  if (validUTF8 && parsed.value("text", std::string("\x01")) != payload) std::abort();
  return 0;
}
