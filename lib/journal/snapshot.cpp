#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/core/path_error.hpp"
#include "lib/journal/journal.hpp"
#include "lib/journal/posix_file.hpp"
#include "lib/journal/record.hpp"

namespace journal {

std::string Journal::generateSnapshot() {
  std::vector<std::string_view> dirty(dirtyMap_.begin(), dirtyMap_.end());
  std::sort(dirty.begin(), dirty.end());
  std::string snapshot;
  for (std::string_view key : dirty) snapshot += dirtyLog(key);
  for (const std::string& key : cache_->Keys()) {
    if (JournalEntryPtr entry = cache_->Peek(key)) snapshot += cleanLog(key, *entry);
  }
  return snapshot;
}

// The snapshot is written whole to a temporary file beside the journal and
// renamed over it once on stable storage: at every instant the journal's name
// holds either the old content or the complete new one.
core::Status Journal::compact() {
  std::string snapshot = generateSnapshot();
  const std::string temp = path_ + ".tmp";

  struct stat current {};
  if (::fstat(fd_.Get(), &current) != 0) {
    return core::Fail(core::wrap("Create: ", core::PathError("stat", path_, errno)));
  }
  const mode_t mode = current.st_mode & 07777;
  // A leftover from an interrupted compaction is simply overwritten.
  core::FileDescriptor tempFd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!tempFd.Valid())
    return core::Fail(core::wrap("Create: ", core::PathError("open", temp, errno)));
  auto abandon = [&](std::string_view step, const core::Error& cause) {
    tempFd.Close();
    ::unlink(temp.c_str());
    return core::Fail(core::wrap(step, cause));
  };
  if (::fchmod(tempFd.Get(), mode) != 0)
    return abandon("Create: ", core::PathError("chmod", temp, errno));
  if (core::Status written = writeAll(tempFd.Get(), snapshot, temp); !written) {
    return abandon("Write: ", written.error());
  }
  if (core::Status synced = syncFile(tempFd.Get(), temp); !synced)
    return abandon("Sync: ", synced.error());
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    return abandon("Rename: ", core::PathError("rename", temp, errno));
  }

  fd_ = std::move(tempFd);
  if (core::Status synced = syncParentDirectory(path_); !synced) {
    return core::Fail(core::wrap("Sync: ", synced.error()));
  }
  return {};
}

}  // namespace journal
