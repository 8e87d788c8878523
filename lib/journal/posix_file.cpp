/*
 * Turns failures of write, fsync and open into error statuses, reading errno straight after the
 * failing call.
 */
#include "lib/journal/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lib/core/file_descriptor.hpp"
#include "lib/core/path_error.hpp"

namespace journal {

core::Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so data is unchanged and the same call can be
      // repeated.
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Status syncFile(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return core::Fail(core::PathError("sync", path, errno));
  return {};
}

core::Status syncParentDirectory(std::string_view path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, which open would refuse; its directory is the
  // current one.
  if (dir.empty()) dir = ".";
  const core::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return core::Fail(core::PathError("open", dir.native(), errno));
  return syncFile(fd.Get(), dir.native());
}

}  // namespace journal
