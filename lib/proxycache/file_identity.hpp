#pragma once
// What tells one cache file apart from another at the same path, or from
// itself after a change: a file that is replaced gets another inode, and any
// write, truncation or `touch` moves the change time even when size and
// modification time are put back.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace proxycache {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSec = 0;
  std::int64_t modifiedNsec = 0;
  std::int64_t changedSec = 0;
  std::int64_t changedNsec = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const struct stat& info);

// The identity of the open file `fd`; nullopt when fstat fails.
std::optional<FileIdentity> identityOfOpenFile(int fd);

// The identity of the file at `path` with one statx call; nullopt when the
// call fails for any reason (the caller then reads the file the slow way).
std::optional<FileIdentity> identityOfPath(const std::string& path);

}  // namespace proxycache
