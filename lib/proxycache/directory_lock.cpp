/*
 * Opens the directory and takes an exclusive flock without waiting; the caller owns the lock
 * through the returned descriptor.
 */
#include "lib/proxycache/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "lib/core/path_error.hpp"

namespace proxycache {

core::Result<std::unique_ptr<core::FileDescriptor>> lockCacheDirectory(const std::string& dir) {
  auto fd = std::make_unique<core::FileDescriptor>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd->Get() < 0) return core::Fail(core::PathError("lock", dir, errno));
  while (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal interrupted the call, so it is tried again.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return core::Fail(core::PathError("lock", dir, errno));
    // When no absolute path can be formed, the message falls back to dir as given.
    std::error_code ignored;
    auto shown = std::filesystem::absolute(dir, ignored).lexically_normal().string();
    return core::Fail("cache directory " + (shown.empty() ? dir : shown) +
                      " is in use by another process");
  }
  return fd;
}

}  // namespace proxycache
