// Text helpers shared by settings, log lines and the HTTP side: trimming,
// ASCII case, %q quoting, and strict number parsing. Nothing here looks at
// the locale, so a result never depends on the process's environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Without the Unicode White_Space characters at either end; bytes that are not
// valid UTF-8 count as text.
std::string TrimSpace(std::string_view s);

// ASCII letters lower-cased; every other byte kept.
std::string ToLower(std::string_view s);

// Equal when lower-casing ASCII letters makes them so (header names, schemes).
bool EqualFold(std::string_view a, std::string_view b);

// A double-quoted text with escapes: \" \\ \n \t ..., other control bytes as \x..,
// bytes that are not valid UTF-8 as \x.., printable non-ASCII characters kept as is.
std::string Quote(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// True for a text of ASCII digits only (the empty text included).
bool AllDigits(std::string_view s);

// A whole decimal number with an optional sign; false on anything else or overflow.
bool ParseInt64(std::string_view s, int64_t& out);

// A whole decimal number without a sign, at most `max`; false on anything else.
bool ParseUint64(std::string_view s, uint64_t max, uint64_t& out);

}  // namespace base
