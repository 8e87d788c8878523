/*
 * Builds a FileIdentity by two routes, fstat on an open descriptor and statx on a path, whose
 * results must compare equal for the same unchanged file. Both fill the same seven fields, and a
 * failed call yields nullopt instead of a partly filled value.
 */
#include "lib/proxycache/file_identity.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace proxycache {

FileIdentity identityOf(const struct stat& info) {
  return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                      .inode = static_cast<std::uint64_t>(info.st_ino),
                      .size = static_cast<std::int64_t>(info.st_size),
                      .modifiedSec = info.st_mtim.tv_sec,
                      .modifiedNsec = info.st_mtim.tv_nsec,
                      .changedSec = info.st_ctim.tv_sec,
                      .changedNsec = info.st_ctim.tv_nsec};
}

std::optional<FileIdentity> identityOfOpenFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identityOf(info);
}

std::optional<FileIdentity> identityOfPath(const std::string& path) {
  constexpr unsigned kWanted = STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, kWanted, &info) != 0) return std::nullopt;
  // statx can succeed without supplying every field asked for; a missing time left at 0 could
  // match another 0.
  if ((info.stx_mask & kWanted) != kWanted) return std::nullopt;
  // makedev joins the two halves into the form of st_dev, which identityOf stores.
  return FileIdentity{.device = static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor)),
                      .inode = info.stx_ino,
                      .size = static_cast<std::int64_t>(info.stx_size),
                      .modifiedSec = info.stx_mtime.tv_sec,
                      .modifiedNsec = info.stx_mtime.tv_nsec,
                      .changedSec = info.stx_ctime.tv_sec,
                      .changedNsec = info.stx_ctime.tv_nsec};
}

}  // namespace proxycache
