// The self-contained page of the loopback browser terminal.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// Connect route the page uses when none is given.
inline constexpr std::string_view kDefaultLocalConnectPath = "/terminal/local/connect";

// The whole page (style and script inline, nothing loaded from elsewhere) that
// opens a WebSocket to `connectPath` on the page's own host. The path is
// HTML-escaped; it should hold no character that needs escaping.
std::string LocalBrowserTerminalHTML(std::string_view connectPath);

// The character references the page writes for & ' < > and ".
std::string htmlEscape(std::string_view text);

}  // namespace terminal
