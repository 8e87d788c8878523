#include "lib/proxycache/cache_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "lib/core/path_error.hpp"
#include "lib/proxycache/directory_lock.hpp"

namespace proxycache {
namespace {

// Creates `dir` and its missing parents with mode 0750; an existing
// directory is fine.
core::Status makeDirectories(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return core::Fail(core::PathError("mkdir", dir, ENOTDIR));
  }
  if (const auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return core::Fail(core::PathError("mkdir", dir, errno));
  }
  return {};
}

// The cleaned join of `dir` and a plain name is this prefix and the name:
// cleaning never takes away a last element that is a plain name.
std::string filePrefixOf(const std::string& dir) {
  std::string prefix = config::JoinPath(dir, "x");
  prefix.pop_back();
  return prefix;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

core::Result<std::shared_ptr<CacheStore>> CacheStore::Open(std::string cacheDir, slog::Logger logger,
                                                           CacheLimits limits) {
  if (auto made = makeDirectories(cacheDir); !made) {
    return core::Fail(core::wrap("failed to create directory: ", made.error()));
  }
  // Before the journal is touched: replay may cut or rewrite it.
  auto lock = lockCacheDirectory(cacheDir);
  if (!lock) return core::Fail(lock.error());
  const std::string journalPath = config::JoinPath(cacheDir, "journal");
  const int fd = ::open(journalPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0750);
  if (fd < 0) {
    return core::Fail(core::wrap("failed to open journal file for writing: ",
                                 core::PathError("open", journalPath, errno)));
  }
  auto opened = journal::NewJournal(
      fd, journalPath,
      {journal::WithLRUSize(limits.entries), journal::WithCleanEntriesMaxSize(limits.bytes)});
  if (!opened) return core::Fail(core::wrap("failed to initialize journal: ", opened.error()));

  return std::shared_ptr<CacheStore>(
      new CacheStore(std::move(cacheDir), std::move(logger), std::move(*opened), std::move(*lock)));
}

CacheStore::CacheStore(std::string cacheDir, slog::Logger logger, journal::OpenedJournal opened,
                       std::unique_ptr<core::FileDescriptor> directoryLock)
    : directoryLock_(std::move(directoryLock)),
      logger_(std::move(logger)),
      cacheDir_(std::move(cacheDir)),
      filePrefix_(filePrefixOf(cacheDir_)),
      lru_(std::move(opened.lru)),
      journal_(std::move(opened.journal)) {}

std::string CacheStore::CacheFilePath(std::string_view uriHash) const {
  // Every hit needs its file's path: for a plain name (every name the cache
  // gives a file) the cleaned directory's prefix does, without cleaning the
  // whole path again.
  const bool plain = !uriHash.empty() && uriHash != "." && uriHash != ".." &&
                     uriHash.find('/') == std::string_view::npos;
  if (!plain) return config::JoinPath(cacheDir_, uriHash);
  std::string path;
  path.reserve(filePrefix_.size() + uriHash.size());
  path.append(filePrefix_).append(uriHash);
  return path;
}

CacheStore::FetchingMark::FetchingMark(CacheStore& store, const std::string& uriHash)
    : store_(store), uriHash_(uriHash) {
  std::lock_guard lock(store_.fetchingMu_);
  store_.fetching_.insert(uriHash_);
}

CacheStore::FetchingMark::~FetchingMark() {
  std::lock_guard lock(store_.fetchingMu_);
  store_.fetching_.erase(uriHash_);
  store_.invalidatedWhileFetching_.erase(uriHash_);
}

core::Status CacheStore::LogDirty(std::string_view key) { return journal_->LogDirty(key); }

core::Status CacheStore::LogCleanUnlessInvalidated(const std::string& key, journal::JournalEntry entry) {
  // Under the lock Invalidate takes, so an invalidation lands either before
  // this check or after the clean record.
  std::lock_guard lock(fetchingMu_);
  if (invalidatedWhileFetching_.contains(key)) return {};
  return journal_->LogClean(key, entry);
}

void CacheStore::ForgetIfNoFile(const std::string& key) {
  if (!fileExists(CacheFilePath(key))) journal_->Remove(key);
}

std::vector<std::string> CacheStore::Keys() const { return lru_->Keys(); }

core::Status CacheStore::Close() { return journal_->Close(); }

void CacheStore::removeCacheFile(std::string_view name) {
  const std::string path = CacheFilePath(name);
  if (::unlink(path.c_str()) == 0) {
    logger_.Debug().Msgf("removed file: {}", name);
  } else if (errno != ENOENT) {
    logger_.Warn().Err(core::ErrnoError("remove " + path + ": ", errno)).Msgf("could not remove file: {}", name);
  }
}

}  // namespace proxycache
