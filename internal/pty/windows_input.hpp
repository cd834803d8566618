// The pure parts of the Windows pseudo-console backend: input line endings,
// console size fields and the UTF-16 command line. Built on every platform so
// they are tested where the backend itself cannot run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace pty {

// The console expects Enter as CR LF: every CR not directly followed by LF in
// the same text gets an LF after it. Texts without CR come back unchanged.
std::string normalizeWindowsPTYInput(std::string_view text);

// A console size field: the low 16 bits of the value, as the console's
// coordinate type holds them.
int16_t consoleDimension(int value);

// The UTF-8 text as UTF-16 code units, for the wide-character process API.
// A zero byte cannot be passed there and is an error ("invalid argument");
// invalid UTF-8 bytes become U+FFFD.
base::Result<std::u16string> utf16FromUTF8(std::string_view text);

}  // namespace pty
