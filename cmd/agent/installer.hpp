// What the Windows installer asks of agent.exe besides running it: write the
// settings it was given into a private settings folder, and clean up on
// removal. Installer-only arguments; the agent
// itself takes none.
#pragma once

#include <optional>

namespace agent {

// "--install-settings <folder> NAME=VALUE..." and "--remove-settings <folder>
// [REMOVE_SETTINGS=1]" on Windows: runs the command and returns its exit
// status. Nothing for any other command line (the agent then runs as always).
std::optional<int> runInstallerCommand();

}  // namespace agent
