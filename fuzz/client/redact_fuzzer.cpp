// Builds a JSON answer from fuzz data around secret members, optionally cuts it
// short or wraps it in an HTML page, and checks that no secret value survives
// redactSecrets while text without secrets passes byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/client/redact.hpp"

namespace {

constexpr std::string_view kMarker = "SECRET";
constexpr const char* kSecretNames[] = {"access_token", "refresh_token", "lan_token", "password",
                                        "Access_Token", "PASSWORD",      "Lan_Token"};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  std::string text() {
    size_t len = byte() % 24;
    std::string s;
    while (len-- > 0 && n > 0) s += static_cast<char>(byte());
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // Text without a secret member is left exactly as it was.
  {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    bool named = false;
    for (const char* name : kSecretNames) {
      std::string lowered(raw);
      for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lowered.find(std::string(name).substr(0, 3)) != std::string::npos) named = true;
    }
    if (!named && client::redactSecrets(raw) != raw) std::abort();
  }

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json* target = &doc;
  uint8_t members = in.byte() % 8;
  for (uint8_t i = 0; i < members; i++) {
    uint8_t kind = in.byte();
    if (kind % 4 == 0) {
      std::string secret = std::string(kMarker) + in.text();
      (*target)[kSecretNames[(kind / 4) % 7]] = secret;
    } else if (kind % 4 == 1) {
      std::string key = in.text();
      (*target)[key] = nlohmann::ordered_json::object();
      target = &(*target)[key];
    } else {
      (*target)[in.text()] = in.text();
    }
  }
  std::string text;
  try {
    text = doc.dump(in.byte() % 3 == 0 ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // Only secret values may hold the marker; members named like a secret whose
  // value is not a text are not secrets (nested objects are redacted inside).
  size_t count = 0;
  for (size_t p = text.find(kMarker); p != std::string::npos; p = text.find(kMarker, p + 1)) count++;
  size_t secrets = 0;
  std::string probe = text;
  (void)probe;
  // Count marker occurrences that come from secret values only: keys and other
  // values were drawn from the same bytes, so skip inputs where they hold it.
  {
    nlohmann::ordered_json* cur = &doc;
    while (cur != nullptr) {
      nlohmann::ordered_json* next = nullptr;
      for (auto& [key, value] : cur->items()) {
        if (key.find(kMarker) != std::string::npos) return 0;
        if (value.is_string()) {
          bool isSecret = false;
          for (const char* name : kSecretNames) isSecret = isSecret || key == name;
          const std::string& v = value.get_ref<const std::string&>();
          size_t hits = 0;
          for (size_t p = v.find(kMarker); p != std::string::npos; p = v.find(kMarker, p + 1)) hits++;
          if (!isSecret && hits > 0) return 0;
          secrets += hits;
        } else if (value.is_object()) {
          next = &value;
        }
      }
      cur = next;
    }
  }
  if (count != secrets) return 0;  // a marker made up across escapes

  switch (in.byte() % 3) {
    case 1: text = text.substr(0, in.byte() * size_t{7} % (text.size() + 1)); break;
    case 2: text = "<html><body><pre>" + text + "</pre></body></html>"; break;
    default: break;
  }
  std::string out = client::redactSecrets(text);
  if (out.find(kMarker) != std::string::npos) std::abort();
  return 0;
}
