/*
 * Reads a directory to its end, marks subdirectories and sorts by name; a failed read discards
 * what was gathered.
 */
#include "lib/proxycache/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace proxycache {

core::Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return core::Fail(core::ErrnoError("open " + dir + ": ", errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so an
    // earlier value must go.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some filesystems report no type; symlinks are not followed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDir = ::fstatat(::dirfd(stream), e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  // Kept before closedir can overwrite errno.
  const int readErr = errno;
  ::closedir(stream);
  if (readErr != 0) return core::Fail(core::ErrnoError("readdirent " + dir + ": ", readErr));
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

}  // namespace proxycache
