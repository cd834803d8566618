// The browser terminal's third-party files, embedded at build time from the
// npm packages that scripts/install-deps.sh installs into tools/.
#pragma once

#include <string_view>

namespace terminal::assets {

extern const std::string_view kXtermScript;  // the emulator, minified
extern const std::string_view kFitScript;    // sizes the emulator to its element
extern const std::string_view kXtermStyle;   // the emulator's own style sheet

}  // namespace terminal::assets
