#ifndef _WIN32

#include "cmd/agent/installer.hpp"

namespace agent {

// Debian's package manager installs the files and systemd supervises the
// agent: nothing is asked of the agent itself.
std::optional<int> runInstallerCommand() { return std::nullopt; }

}  // namespace agent

#endif
