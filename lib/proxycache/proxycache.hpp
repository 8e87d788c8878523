#pragma once
// The asset cache: one file per asset under <WorkingDirectory>/proxycache,
// named by the SHA-256 of its URL and holding the upstream response, and a
// journal beside them that says which files are good (with their size and
// CRC-32) and which must be fetched again.
//
//   auto cache = proxycache::NewProxyCache(config, logger);   // once, at start
//   auto content = co_await (*cache)->ProxyURL(url);           // from a coroutine
//   if (content) use((*content)->Header, (*content)->Payload);
//
// Lookups of one URL share one piece of work. A hit is read and verified on
// core::DiskPool(); a fetch holds no thread while the upstream answers (its
// body streams to the file from the client's network thread), so a slow
// upstream never delays a hit or another fetch; waiting callers hold no thread.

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
#include "lib/journal/journal.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/asset_hash.hpp"
#include "lib/proxycache/entry_content.hpp"
#include "lib/proxycache/singleflight.hpp"

namespace proxycache {

// At most this many clean entries are kept in the journal's memory.
inline constexpr std::int64_t lruCacheSize = 25000;
// Byte budget of the clean files, enforced by the clean-up.
inline constexpr std::int64_t onDiskCacheSizeBytes = 2147483647;

using ContentPtr = std::shared_ptr<const entryContent>;

class ProxyCache : public std::enable_shared_from_this<ProxyCache> {
 public:
  // A verified copy from disk, or a freshly fetched and stored one;
  // "failed to retrieve asset: %w" when neither can be had. `destURI` is the
  // URL text exactly as received: it is the cache key's source.
  boost::asio::awaitable<core::Result<ContentPtr>> ProxyURL(std::string destURI);
  // ProxyURL without the content; "failed to store URL:  %w" on failure.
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
  // --- End of maintenance.

 private:
  friend core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                                  const slog::Logger& logger);
  ProxyCache(const config::Config& appConfig, slog::Logger logger, std::string cacheDir,
             journal::OpenedJournal opened);

  // Holds `self` so that the cache outlives a lookup whose callers are gone.
  static boost::asio::awaitable<core::Result<ContentPtr>> lookup(std::shared_ptr<ProxyCache> self,
                                                                 std::string destURI, std::string uriHash);
  // Every failure counts as a miss and is logged; nothing is returned.
  std::optional<entryContent> retrieveEntryFromCache(const std::string& uriHash);
  boost::asio::awaitable<core::Result<entryContent>> updateCachedEntry(std::string destURI, std::string uriHash);
  // Records `key` clean, unless an invalidation came while it was being
  // fetched: that fetch may have read the old version, so the key stays dirty.
  core::Status logCleanUnlessInvalidated(const std::string& key, journal::JournalEntry entry);

  std::string cacheFilePath(std::string_view uriHash) const;

  // Puts a key into fetching_ for the duration of its fetch.
  class fetchingMark;

  const config::Config& config_;
  slog::Logger logger_;
  const std::string cacheDir_;

 public:
  // The journal's clean-entry LRU: retrieval looks entries up here without
  // the journal's lock. Change it only through Journal.
  const std::shared_ptr<journal::LRU> LRU;
  const std::shared_ptr<journal::Journal> Journal;

 private:
  singleflight<ContentPtr> sf_;
  // Keys whose cache file a fetch is writing right now; files of other keys
  // are at rest, which is what maintenance needs to know before it deletes.
  // A fetch enters its key under fetchingMu_ before it touches the file.
  mutable std::mutex fetchingMu_;
  std::set<std::string, std::less<>> fetching_;
  // Keys of fetching_ invalidated since their fetch began.
  std::set<std::string, std::less<>> invalidatedWhileFetching_;
};

// Creates the cache directory (mode 0750) and opens and replays its journal.
// Errors: "failed to create directory: %w", "failed to open journal file for
// writing: %w", "failed to initialize journal: %w".
core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                      const slog::Logger& logger);

}  // namespace proxycache
