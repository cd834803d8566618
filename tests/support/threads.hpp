// Counting this process's threads, for tests that check that work does not
// take a thread of its own (Linux: read from /proc).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>

namespace testsupport {

// Threads of this process whose name is `name`, or all of them when `name`
// is empty.
inline size_t ThreadsOfThisProcess(const std::string& name = "") {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (name.empty()) {
      ++n;
      continue;
    }
    std::ifstream f(it->path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) ++n;
  }
  return n;
}

// Threads of this process whose name is none of `names`, read in one pass.
inline size_t ThreadsOfThisProcessExcept(std::initializer_list<std::string> names) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream f(it->path() / "comm");
    std::string comm;
    std::getline(f, comm);
    bool named = false;
    for (const std::string& name : names) named = named || comm == name;
    if (!named) ++n;
  }
  return n;
}

}  // namespace testsupport
