// The pure parts of the Windows pseudo-console backend: input line endings,
// console size fields and the UTF-16 command line. Built on every platform so
// they are tested where the backend itself cannot run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace pty {

// Line ends of client input as the pseudo console wants them. Enter reaches a
// console program as CR alone: an LF that gets there is typed into the next
// line as Ctrl+J (cmd shows "^J" and does not run that line; PowerShell takes
// it for a continuation). Clients send CR (a terminal's Enter), CR LF or LF
// (pasted text), so each of these becomes one CR. An LF right after a CR
// belongs to it even when the CR ended the previous write: a paste split
// between two messages gives one Enter, not two. Everything else passes
// unchanged. `afterCR` is the session's own flag (the last byte it wrote was
// a CR), fed every write in order.
std::string normalizeWindowsPTYInput(std::string_view text, bool& afterCR);

// A console size field: the low 16 bits of the value, as the console's
// coordinate type holds them.
int16_t consoleDimension(int value);

// The UTF-8 text as UTF-16 code units, for the wide-character process API.
// A zero byte cannot be passed there and is an error ("invalid argument");
// invalid UTF-8 bytes become U+FFFD.
base::Result<std::u16string> utf16FromUTF8(std::string_view text);

}  // namespace pty
