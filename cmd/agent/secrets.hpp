// The agent's own copy of its secrets, out of reach of the shells it starts.
#pragma once

namespace agent {

// Once the settings are read: removes the secret variables (the password,
// the local key) from the agent's environment and overwrites their text, so
// a shell of the same user cannot read them from the agent's process
// (/proc/<agent>/environ on Linux), and on Linux makes the agent
// non-dumpable, which closes its memory and environment to other processes of
// that user. A root agent cannot hide anything from a root shell.
void hideSecretsFromShells();

}  // namespace agent
