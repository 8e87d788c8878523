// Invalidation and the clean-up of the cache directory.
//
// The clean-up runs beside live traffic. A fetch rewrites its key's file
// between its dirty and its clean record, so the scan holds off fetches
// while it decides about and deletes one file, and leaves alone the file of
// a key whose fetch is under way: that fetch decides the key's state. It
// does not wait for such fetches (one may take minutes); a file it skipped
// is looked at again by the next clean-up. Without this a scan could delete
// a file a fetch is still writing, and the fetch would then record the key
// clean with no file behind it.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "lib/proxycache/asset_hash.hpp"
#include "lib/proxycache/cache_store.hpp"
#include "lib/proxycache/directory_listing.hpp"

namespace proxycache {
namespace {

using Clock = std::chrono::system_clock;

// A file of one of these ages or older is deleted.
constexpr Clock::duration cachedFileMaxAge = std::chrono::hours(72);
constexpr Clock::duration dirtyFileMaxAge{0};
constexpr Clock::duration orphanedFileMaxAge{0};

constexpr std::string_view kJournalFileName = "journal";

Clock::time_point modificationTime(const struct stat& info) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

core::Status CacheStore::Invalidate(std::string_view key) {
  // A fetch of this key in flight may have read the old version: it must not
  // record the key clean when it ends (see LogCleanUnlessInvalidated).
  std::lock_guard lock(fetchingMu_);
  if (fetching_.contains(key)) invalidatedWhileFetching_.emplace(key);
  return journal_->LogDirty(key);
}

core::Status CacheStore::InvalidateURL(std::string_view url) { return Invalidate(assetHash(url)); }

core::Status CacheStore::CleanUp() {
  // Two clean-ups at once would race on the journal's compaction file.
  std::lock_guard oneAtATime(cleanUpMu_);
  if (auto discarded = journal_->DiscardCleanEntries(); !discarded) {
    logger_.Warn().Msgf("discard clean entries: {}", discarded.error().Message());
  }
  if (auto discarded = discardInvalidFiles(); !discarded) {
    logger_.Warn().Msgf("discard invalid files: {}", discarded.error().Message());
  }
  if (auto regenerated = journal_->Regenerate(); !regenerated) {
    auto err = core::wrap("could not regenerate journal: ", regenerated.error());
    logger_.Err(err).Msg("regenerate journal");
    return core::Fail(err);
  }
  return {};
}

core::Status CacheStore::discardInvalidFiles() {
  const Clock::time_point scanStart = Clock::now();

  auto entries = readDirSorted(cacheDir_);
  if (!entries) {
    auto err = core::wrap("read dir: ", entries.error());
    logger_.Err(err).Msg("could not get directory contents");
    return core::Fail(err);
  }

  for (const DirEntry& entry : *entries) {
    if (entry.isDir || entry.name == kJournalFileName) continue;
    const std::string path = CacheFilePath(entry.name);

    // No fetch of this key starts until its file is decided on.
    std::lock_guard noNewFetch(fetchingMu_);
    if (fetching_.contains(entry.name)) continue;

    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      // Gone since the listing: evictions delete files beside the scan.
      if (errno == ENOENT) continue;
      logger_.Warn().Err(core::ErrnoError("lstat " + path + ": ", errno)).Msg("could not retrieve file info");
      continue;
    }
    // Negative for a file modified after the scan began: never deleted.
    const Clock::duration age = scanStart - modificationTime(info);
    const Clock::duration maxAge = journal_->IsClean(entry.name)   ? cachedFileMaxAge
                                   : journal_->IsDirty(entry.name) ? dirtyFileMaxAge
                                                                   : orphanedFileMaxAge;
    if (age < maxAge) continue;

    journal_->Remove(entry.name);
    removeCacheFile(entry.name);
  }
  return {};
}

}  // namespace proxycache
