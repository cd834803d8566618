// Keeps secrets out of error texts that quote an answer body.
#pragma once

#include <string>
#include <string_view>

namespace client {

// What a secret value is replaced with.
inline constexpr std::string_view kRedacted = "[redacted]";

// Replaces the text value of every "access_token", "refresh_token", "lan_token"
// and "password" member (names matched ignoring case) with kRedacted and leaves
// everything else byte for byte. Works on any text, not only valid JSON: a body
// cut short, or JSON inside an HTML page, is redacted the same way, and a value
// without its closing quote is redacted to the end.
std::string redactSecrets(std::string_view text);

}  // namespace client
