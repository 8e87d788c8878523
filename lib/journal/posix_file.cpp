#include "lib/journal/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace journal {

core::Error fileError(std::string_view op, std::string_view path, int errnum) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  prefix += ": ";
  return core::ErrnoError(prefix, errnum);
}

core::Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fileError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Status syncFile(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return core::Fail(fileError("sync", path, errno));
  return {};
}

core::Status syncParentDirectory(std::string_view path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(fileError("open", dir.native(), errno));
  core::Status synced = syncFile(fd, dir.native());
  ::close(fd);
  return synced;
}

}  // namespace journal
