// Files only the agent's own account and the machine's administrators may
// touch: the settings file (it holds the password and picks the program every
// shell runs) and the log (it holds the local page's key). On Windows that is
// an access list admitting SYSTEM, Administrators and the agent's account; on
// POSIX the owner's mode bits.
#pragma once

#include <cstdio>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace agent {

// Opens `path` for appending, creating it private if it is missing. An
// existing file keeps its access list (the installer's or the admin's).
base::Result<std::FILE*> openPrivateAppendFile(const std::string& path);

// Makes the folder (and missing parents) if it is missing. With `enforce` an
// existing folder gets the private access list too, replacing what it had,
// and files made in it later inherit it (Windows).
base::Error makePrivateDirectory(const std::string& path, bool enforce);

// Writes `content` to a fresh private file beside `path` and moves it over
// `path`, so a reader sees the old text or the new, never half of one.
base::Error replacePrivateFile(const std::string& path, const std::string& content);

// An error naming who else may read or change the file, or nothing when only
// the agent's account and the administrators can.
base::Error checkPrivateFileAccess(const std::string& path);

// Reads the whole file.
base::Result<std::string> readWholeFile(const std::string& path);

// Moves `from` over `to`, replacing it.
base::Error renameReplacing(const std::string& from, const std::string& to);

// Removes the file; a missing file is no error.
base::Error removeFileIfPresent(const std::string& path);

// Removes the folder when it is empty; otherwise leaves it.
void removeDirectoryIfEmpty(const std::string& path);

}  // namespace agent
