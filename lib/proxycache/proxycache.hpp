#pragma once
// The asset cache: one file per asset under <WorkingDirectory>/proxycache,
// named by the SHA-256 of its URL and holding the upstream response, and a
// journal beside them that says which files are good (with their size and
// CRC-32) and which must be fetched again.
//
//   auto cache = proxycache::NewProxyCache(config, logger);   // once, at start
//   auto content = co_await (*cache)->ProxyURL(url, destination);  // from a coroutine
//   if (content) use((*content)->Header, (*content)->Payload);
//
// Lookups of one URL share one piece of work. A hit is read and verified on
// core::DiskPool(); a fetch holds no thread while the upstream answers (its
// body streams to the file from the client's network thread), so a slow
// upstream never delays a hit or another fetch; waiting callers hold no thread.
// Small verified copies stay in memory (verified_copies.hpp) and are served on
// the caller's thread after one statx shows that their file is unchanged.
// The files stay within CacheLimits without anyone's help (disk_budget.cpp).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/http/message/body_budget.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/journal/journal.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/asset_hash.hpp"
#include "lib/proxycache/background_tasks.hpp"
#include "lib/proxycache/entry_content.hpp"
#include "lib/proxycache/singleflight.hpp"
#include "lib/proxycache/verified_copies.hpp"

namespace proxycache {

// At most this many clean entries are kept in the journal's memory.
inline constexpr std::int64_t lruCacheSize = 25000;

// What the cache keeps on disk. Beyond either limit the least recently used
// entries go, files and all, in the background soon after the fetch that
// crossed it (disk_budget.cpp). The clean-up holds the files to the same
// budget.
struct CacheLimits {
  std::int64_t entries = lruCacheSize;
  // Bytes of the good copies' files; also the largest body a fetch stores.
  std::int64_t bytes = config::CACHE_BYTES;
};

// Verified copies kept in memory: files up to 2 MiB, 32 MiB in all. Larger
// files are sent from disk in pieces (stored_file.hpp).
inline constexpr std::int64_t kVerifiedCopiesBudgetBytes = 32 << 20;
inline constexpr std::int64_t kVerifiedCopyMaxBytes = 2 << 20;
// Bodies that the fetches in flight keep in memory for their waiters, all
// together (update.cpp); beyond it a fetched body is read back from its file.
inline constexpr std::uint64_t kFetchedBodiesBudgetBytes = 32 << 20;

using ContentPtr = std::shared_ptr<const entryContent>;

// The lookup's error (reached through its wrappers, see core::Error::Is)
// when a clean copy exists but could not be read because the process or the
// system was short of descriptors or memory: the entry stays as it was and
// nothing is fetched; callers answer 503.
extern const core::Error ErrCopyUnavailable;

class ProxyCache : public std::enable_shared_from_this<ProxyCache> {
 public:
  // Waits for the background work under way; what was not started never is.
  ~ProxyCache();

  // A verified copy from disk, or a freshly fetched and stored one;
  // "failed to retrieve asset: %w" when neither can be had. `destURI` is the
  // URL text exactly as received: it is the cache key's source.
  // `destination` is that text as parsed (by the proxy route's screening):
  // what a fetch asks the upstream for; one that did not parse fails the
  // fetch, each attempt with its parse error. A hit never reads it.
  boost::asio::awaitable<core::Result<ContentPtr>> ProxyURL(
      std::string destURI, core::Result<httpclient::Url> destination);
  // For callers that hold only the text (the health check, tools, tests):
  // ProxyURL with the text parsed by httpclient::Url::Parse, which reads a
  // destination that passes the screening as the screening does; per call.
  boost::asio::awaitable<core::Result<ContentPtr>> ProxyURL(std::string destURI);
  // ProxyURL without the content; "failed to store URL:  %w" on failure.
  boost::asio::awaitable<core::Status> Store(std::string destURI,
                                             core::Result<httpclient::Url> destination);
  boost::asio::awaitable<core::Status> Store(std::string destURI);

  const std::string& CacheDir() const { return cacheDir_; }

  // --- Maintenance (maintenance.cpp). These block on the disk: call them
  // from core::DiskPool(), never from an I/O thread.
  // Marks `key` dirty so that its next lookup fetches again; the journal's
  // error when it cannot record that.
  core::Status Invalidate(std::string_view key);
  // Invalidate(assetHash(url)); the text is not parsed or examined.
  core::Status InvalidateURL(std::string_view url);
  // Forgets clean entries beyond the byte budget, deletes dirty, orphaned and
  // outdated cache files, and rewrites the journal file. Fails only when the
  // rewrite does: "could not regenerate journal: %w". One clean-up at a time.
  core::Status CleanUp();

 private:
  // The file scan of CleanUp; fails only when the directory cannot be read.
  core::Status discardInvalidFiles();
  std::mutex cleanUpMu_;

 public:
  // --- Disk budget (disk_budget.cpp): work the cache does by itself on
  // core::DiskPool().
  // Deletes the files of keys the journal holds neither clean nor dirty
  // (left by a crash, or by entries the replay did not keep), and evicts
  // entries beyond the limits. Returns at once; call once after start-up.
  void StartUpkeep();

 private:
  // Has evictToLimits run soon when an entry must go; cheap when none must.
  void requestEviction();
  // Gives up the entries beyond the limits (journal first) and deletes their
  // files, except where a fetch has begun since.
  void evictToLimits();
  void deleteOrphans();
  // Deletes one cache file, logged; a file already gone is no failure.
  void removeCacheFile(std::string_view name);
  // Requests since the running eviction began; the one that raises it from
  // 0 posts the eviction, which runs until it has seen them all.
  std::atomic<int> evictionRequests_{0};

 public:
  // --- End of maintenance.

 private:
  friend core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                                  const slog::Logger& logger,
                                                                  CacheLimits limits);
  ProxyCache(const config::Config& appConfig, slog::Logger logger, std::string cacheDir, CacheLimits limits,
             journal::OpenedJournal opened, std::unique_ptr<core::FileDescriptor> directoryLock);

  // Holds `self` so that the cache outlives a lookup whose callers are gone.
  static boost::asio::awaitable<core::Result<ContentPtr>> lookup(
      std::shared_ptr<ProxyCache> self, std::string destURI,
      core::Result<httpclient::Url> destination, std::string uriHash);
  // A verified copy, or nullptr when there is none or it is damaged (a
  // missing, short or mismatching file): those count as a miss and are
  // logged. Fails with ErrCopyUnavailable only for errors of the moment.
  core::Result<ContentPtr> retrieveEntryFromCache(const std::string& uriHash);
  // Logs why a copy cannot be served, as the retrieval's other lines are.
  static void logFault(const slog::Logger& log, const CopyFault& fault);
  // What a large copy found damaged while it is sent does: it is logged and
  // its key marked dirty, so the next lookup fetches it again.
  StoredFile::DamageHandler damageHandler(const std::string& uriHash, journal::JournalEntry entry);
  // The copy in memory when the journal and the file still vouch for it.
  ContentPtr findVerifiedCopy(const std::string& uriHash);
  boost::asio::awaitable<core::Result<entryContent>> updateCachedEntry(
      std::string destURI, core::Result<httpclient::Url> destination, std::string uriHash);
  // Records `key` clean, unless an invalidation came while it was being
  // fetched: that fetch may have read the old version, so the key stays dirty.
  core::Status logCleanUnlessInvalidated(const std::string& key, journal::JournalEntry entry);

  std::string cacheFilePath(std::string_view uriHash) const;

  // Puts a key into fetching_ for the duration of its fetch.
  class FetchingMark;

  // Held for the cache's life: no other process uses the directory.
  std::unique_ptr<core::FileDescriptor> directoryLock_;
  const config::Config& config_;
  slog::Logger logger_;
  const std::string cacheDir_;
  // What a file name is appended to for its path (see cacheFilePath).
  const std::string filePrefix_;
  const CacheLimits limits_;

 public:
  // The journal's clean-entry LRU: retrieval looks entries up here without
  // the journal's lock. Change it only through Journal.
  const std::shared_ptr<journal::LRU> LRU;
  const std::shared_ptr<journal::Journal> Journal;

 private:
  Singleflight<ContentPtr> sf_;
  VerifiedCopies copies_{kVerifiedCopiesBudgetBytes, kVerifiedCopyMaxBytes};
  const std::shared_ptr<http::BodyBudget> fetchedBodies_ =
      std::make_shared<http::BodyBudget>(kFetchedBodiesBudgetBytes);
  // Keys whose cache file a fetch is writing right now; files of other keys
  // are at rest, which is what maintenance needs to know before it deletes.
  // A fetch enters its key under fetchingMu_ before it touches the file.
  mutable std::mutex fetchingMu_;
  std::set<std::string, std::less<>> fetching_;
  // Keys of fetching_ invalidated since their fetch began.
  std::set<std::string, std::less<>> invalidatedWhileFetching_;
  // Its tasks use every member above; the destructor stops it first.
  BackgroundTasks background_;
};

// Creates the cache directory (mode 0750), locks it against other processes
// and opens and replays its journal. Errors: "failed to create directory:
// %w", the lock's own ("cache directory ... is in use by another process"),
// "failed to open journal file for writing: %w", "failed to initialize
// journal: %w".
core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                      const slog::Logger& logger, CacheLimits limits = {});

}  // namespace proxycache
