#include "cmd/agent/log_file.hpp"

#include <cstdio>
#include <memory>

#include "cmd/agent/private_files.hpp"
#include "internal/base/log.hpp"

namespace agent {
namespace {

// Used only under the logger's lock.
struct RotatingFile {
  std::string path;
  uint64_t maxBytes = 0;
  std::FILE* file = nullptr;
  uint64_t size = 0;

  void rotate() {
    std::fclose(file);
    file = nullptr;
    (void)renameReplacing(path, path + ".1");
    base::Result<std::FILE*> f = openPrivateAppendFile(path);
    if (f.ok()) file = *f;
    size = 0;
  }

  void write(std::string_view line) {
    if (file != nullptr && size > 0 && size + line.size() > maxBytes) rotate();
    if (file == nullptr) {
      // The file could not be made again: standard error is all that is left.
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    size += std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  }
};

}  // namespace

base::Error logToFile(const std::string& path, uint64_t maxBytes) {
  base::Result<std::FILE*> f = openPrivateAppendFile(path);
  if (!f.ok()) return f.error();
  auto state = std::make_shared<RotatingFile>();
  state->path = path;
  state->maxBytes = maxBytes > 0 ? maxBytes : kLogFileMaxBytes;
  state->file = *f;
  if (std::fseek(state->file, 0, SEEK_END) == 0) {
    const long at = std::ftell(state->file);
    state->size = at > 0 ? static_cast<uint64_t>(at) : 0;
  }
  base::SetLogWriter([state](std::string_view line) { state->write(line); });
  return {};
}

}  // namespace agent
