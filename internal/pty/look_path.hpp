// Finding a program on the executable search path.
#pragma once

#include <functional>
#include <string>

#include "internal/base/result.hpp"

namespace pty {

// Tells whether a program name is found on the search path. Injected into the
// shell search so that tests can decide what "exists".
using look_path_func = std::function<bool(const std::string& name)>;

// The path of `name`: the name itself when it contains a directory separator
// and names an executable file, else the first executable file of that name in
// the directories of PATH. Error texts follow exec's wording:
//   exec: "name": executable file not found in $PATH
//   fork/exec /abs/name: no such file or directory
base::Result<std::string> lookPath(const std::string& name);

// lookPath as a look_path_func.
bool systemLookPath(const std::string& name);

}  // namespace pty
