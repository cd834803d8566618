#include "internal/pty/look_path.hpp"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/duration.hpp"

namespace pty {
namespace {

#ifdef _WIN32
constexpr char kListSeparator = ';';
bool hasSeparator(const std::string& s) { return s.find_first_of("\\/:") != std::string::npos; }
bool isExecutable(const std::string& path, int* err) {
  struct _stat st;
  if (_stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if ((st.st_mode & _S_IFDIR) != 0) {
    *err = EISDIR;
    return false;
  }
  return true;
}
#else
constexpr char kListSeparator = ':';
bool hasSeparator(const std::string& s) { return s.find('/') != std::string::npos; }
bool isExecutable(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *err = errno;
    return false;
  }
  return true;
}
#endif

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return base::NewError("exec: no command");
  if (hasSeparator(name)) {
    int err = 0;
    if (isExecutable(name, &err)) return name;
    return base::NewError("fork/exec " + name + ": " + lowerFirst(std::strerror(err)));
  }
  const char* env = std::getenv("PATH");
  std::string list = env ? env : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(kListSeparator, start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // An empty entry means the current directory in the old convention; the
    // agent never runs programs from wherever it happens to be started.
    if (!dir.empty()) {
      std::string candidate = dir;
      if (candidate.back() != '/' && candidate.back() != '\\') candidate.push_back('/');
      candidate += name;
      int err = 0;
      if (isExecutable(candidate, &err)) return candidate;
    }
    start = end + 1;
  }
  return base::NewError("exec: " + base::Quote(name) + ": executable file not found in $PATH");
}

bool systemLookPath(const std::string& name) { return lookPath(name).ok(); }

}  // namespace pty
