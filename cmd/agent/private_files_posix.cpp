#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/agent/private_files.hpp"
#include "internal/base/log.hpp"

namespace agent {
namespace {

base::Error errnoError(const std::string& what, const std::string& path) {
  return base::NewError(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

base::Result<std::FILE*> openPrivateAppendFile(const std::string& path) {
  // O_NOFOLLOW: a link planted where the log goes must not redirect the
  // agent's writes into a file of someone else's choosing.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("open", path);
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    base::Error err = errnoError("open", path);
    ::close(fd);
    return err;
  }
  return f;
}

base::Error makePrivateDirectory(const std::string& path, bool enforce) {
  std::error_code ec;
  const std::filesystem::path dir(path);
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", path);
  if (enforce && ::chmod(path.c_str(), 0700) != 0) return errnoError("chmod", path);
  return {};
}

base::Error replacePrivateFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("create", tmp);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error err = errnoError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return errnoError("write", tmp);
  }
  return renameReplacing(tmp, path);
}

base::Error checkPrivateFileAccess(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoError("stat", path);
  if (!S_ISREG(st.st_mode)) return base::NewError(path + " is not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::NewError(base::Sprintf("%s is owned by uid %u, neither root nor the agent's user", path.c_str(),
                                        static_cast<unsigned>(st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    return base::NewError(base::Sprintf("%s has mode %04o: its group or other users may read or change it (want 0600)",
                                        path.c_str(), static_cast<unsigned>(st.st_mode & 07777)));
  }
  return {};
}

base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errnoError("open", path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return errnoError("read", path);
  return out.str();
}

base::Error renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from + " to");
  return {};
}

base::Error removeFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path);
  return {};
}

void removeDirectoryIfEmpty(const std::string& path) { (void)::rmdir(path.c_str()); }

}  // namespace agent

#endif
