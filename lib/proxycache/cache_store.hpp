#pragma once
// The cache's blocking half: the directory under its lock, the cache files,
// the journal and its clean-entry LRU, and the verified copies in memory.
// It reads and verifies copies, records fetches dirty and clean, invalidates,
// cleans up, evicts and deletes orphaned files; it knows nothing of
// coroutines, executors or the network (ProxyCache, the front, schedules it).
//
// Every method may block on the disk (a read, a write, an fsync, a journal
// rewrite or the journal's lock held by one) and belongs on core::DiskPool(),
// except these, which an I/O thread may call:
//   FindVerifiedCopy   one statx and the in-memory checks, on every hit;
//   Keys               a copy of the clean keys under the LRU's read lock;
//   CacheDir, CacheFilePath   no file access at all.
//
// A file is decided on and deleted (clean-up, eviction, orphan sweep) only
// while no fetch of its key is under way: a fetch marks its key with a
// FetchingMark before it touches the file, and the key's state is then the
// fetch's to decide.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/journal/journal.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/cache_limits.hpp"
#include "lib/proxycache/entry_content.hpp"
#include "lib/proxycache/stored_file.hpp"
#include "lib/proxycache/verified_copies.hpp"

namespace proxycache {

namespace testing {
struct CacheInternals;
}

// Verified copies kept in memory: files up to 2 MiB, 32 MiB in all. Larger
// files are sent from disk in pieces (stored_file.hpp).
inline constexpr std::int64_t kVerifiedCopiesBudgetBytes = 32 << 20;
inline constexpr std::int64_t kVerifiedCopyMaxBytes = 2 << 20;

using ContentPtr = std::shared_ptr<const entryContent>;

// The lookup's error (reached through its wrappers, see core::Error::Is)
// when a clean copy exists but could not be read because the process or the
// system was short of descriptors or memory: the entry stays as it was and
// nothing is fetched; callers answer 503.
extern const core::Error ErrCopyUnavailable;

class CacheStore : public std::enable_shared_from_this<CacheStore> {
 public:
  // Creates `cacheDir` (mode 0750), locks it against other processes and
  // opens and replays its journal. Errors: "failed to create directory: %w",
  // the lock's own ("cache directory ... is in use by another process"),
  // "failed to open journal file for writing: %w", "failed to initialize
  // journal: %w".
  static core::Result<std::shared_ptr<CacheStore>> Open(std::string cacheDir, slog::Logger logger,
                                                        CacheLimits limits);

  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  const std::string& CacheDir() const { return cacheDir_; }
  std::string CacheFilePath(std::string_view uriHash) const;

  // --- Lookups (retrieve.cpp).
  // The copy in memory when the journal and the file still vouch for it;
  // nullptr otherwise. One statx; safe on an I/O thread.
  ContentPtr FindVerifiedCopy(const std::string& uriHash);
  // Whether the journal holds `uriHash` clean, so that a lookup has a file
  // to read; counts as no use. Memory only.
  bool HoldsClean(const std::string& uriHash) const;
  // A verified copy, or nullptr when there is none or it is damaged (a
  // missing, short or mismatching file): those count as a miss and are
  // logged. Fails with ErrCopyUnavailable only for errors of the moment.
  core::Result<ContentPtr> retrieveEntryFromCache(const std::string& uriHash);

  // --- A fetch's records (cache_store.cpp).
  // Marks a key as being fetched for as long as it lives; the key is the
  // caller's and must outlive the mark.
  class FetchingMark;
  // Records `key` dirty before a fetch rewrites its file. Unlike Invalidate
  // it leaves a fetch already under way free to record the key clean.
  core::Status LogDirty(std::string_view key);
  // Records `key` clean, unless an invalidation came while it was being
  // fetched: that fetch may have read the old version, so the key stays dirty.
  core::Status LogCleanUnlessInvalidated(const std::string& key, journal::JournalEntry entry);
  // What a fetch's waiters are given when it kept no body in memory: the
  // file it just wrote and recorded clean, read as a large copy is
  // (StoredFile::Written). Fails when the file is no longer as written.
  core::Result<entryContent> WrittenEntry(const std::string& key, StoredFile::WrittenFile written);
  // Forgets `key` when a failed fetch left no file behind: the dirty mark
  // would guard nothing, and failing URLs must not pile up in memory. Its
  // journal record goes at the next rewrite of the journal.
  void ForgetIfNoFile(const std::string& key);

  // --- Maintenance (maintenance.cpp).
  // Marks `key` dirty so that its next lookup fetches again; the journal's
  // error when it cannot record that.
  core::Status Invalidate(std::string_view key);
  // Invalidate(assetHash(url)); the text is not parsed or examined.
  core::Status InvalidateURL(std::string_view url);
  // Forgets clean entries beyond the byte budget, deletes dirty, orphaned and
  // outdated cache files, and rewrites the journal file. Fails only when the
  // rewrite does: "could not regenerate journal: %w". One clean-up at a time.
  core::Status CleanUp();

  // --- Disk budget (disk_budget.cpp).
  // Whether EvictToLimits has work; takes the journal's lock.
  bool OverLimits();
  // Gives up the entries beyond the limits (journal first) and deletes their
  // files, except where a fetch has begun since.
  void EvictToLimits();
  // Deletes the files of keys the journal holds neither clean nor dirty
  // (left by a crash, or by entries the replay did not keep).
  void DeleteOrphans();

  // --- Administration.
  // The keys of the clean entries, least recently used first; reading them
  // counts as no use. Memory only.
  std::vector<std::string> Keys() const;
  // Closes the journal file under its lock: an append in progress completes
  // first, later ones fail without writing. The platform's invalid-argument
  // error when already closed.
  core::Status Close();

 private:
  // Stages and checks the journal's state in tests; nothing else reaches in.
  friend struct testing::CacheInternals;

  CacheStore(std::string cacheDir, slog::Logger logger, journal::OpenedJournal opened,
             std::unique_ptr<core::FileDescriptor> directoryLock);

  // Logs why a copy cannot be served, as the retrieval's other lines are.
  static void logFault(const slog::Logger& log, const CopyFault& fault);
  // What a large copy found damaged while it is sent does: it is logged and
  // its key marked dirty, so the next lookup fetches it again.
  StoredFile::DamageHandler damageHandler(const std::string& uriHash, journal::JournalEntry entry);
  // The file scan of CleanUp; fails only when the directory cannot be read.
  core::Status discardInvalidFiles();
  // Deletes one cache file, logged; a file already gone is no failure.
  void removeCacheFile(std::string_view name);

  // Held for the store's life: no other process uses the directory.
  std::unique_ptr<core::FileDescriptor> directoryLock_;
  slog::Logger logger_;
  const std::string cacheDir_;
  // What a file name is appended to for its path (see CacheFilePath).
  const std::string filePrefix_;
  // The journal's clean-entry LRU: retrieval looks entries up here without
  // the journal's lock. Changed only through journal_.
  const std::shared_ptr<journal::LRU> lru_;
  const std::shared_ptr<journal::Journal> journal_;
  VerifiedCopies copies_{kVerifiedCopiesBudgetBytes, kVerifiedCopyMaxBytes};
  std::mutex cleanUpMu_;
  // Keys whose cache file a fetch is writing right now; files of other keys
  // are at rest, which is what maintenance needs to know before it deletes.
  // A fetch enters its key under fetchingMu_ before it touches the file.
  mutable std::mutex fetchingMu_;
  std::set<std::string, std::less<>> fetching_;
  // Keys of fetching_ invalidated since their fetch began.
  std::set<std::string, std::less<>> invalidatedWhileFetching_;
};

class CacheStore::FetchingMark {
 public:
  FetchingMark(CacheStore& store, const std::string& uriHash);
  ~FetchingMark();
  FetchingMark(const FetchingMark&) = delete;
  FetchingMark& operator=(const FetchingMark&) = delete;

 private:
  CacheStore& store_;
  const std::string& uriHash_;
};

}  // namespace proxycache
