#pragma once

#include <string>
#include <string_view>

namespace support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away. Path() is empty if it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "agent-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  bool Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace support
