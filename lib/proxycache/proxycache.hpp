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
// ProxyCache is the asynchronous front: it coalesces the lookups of one URL
// into one piece of work, runs that work on core::DiskPool() when there is a
// stored copy to read, fetches what is missing on the upstream client's own
// thread, and has the upkeep run in the background. Everything that blocks
// on the disk, and the state it guards (directory lock, files, journal and
// its LRU, verified copies in memory), is its CacheStore's (cache_store.hpp);
// the maintenance and administration calls below are the store's, passed on.
//
// A fetch holds no thread while the upstream answers (its body streams to
// the file from the client's network thread), so a slow upstream never
// delays a hit or another fetch; waiting callers hold no thread. Small
// verified copies stay in memory and are served on the caller's thread after
// one statx shows that their file is unchanged. The files stay within
// CacheLimits without anyone's help (disk_budget.cpp).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "lib/core/error.hpp"
#include "lib/http/message/body_budget.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/asset_hash.hpp"
#include "lib/proxycache/background_tasks.hpp"
#include "lib/proxycache/cache_limits.hpp"
#include "lib/proxycache/cache_store.hpp"
#include "lib/proxycache/entry_content.hpp"
#include "lib/proxycache/singleflight.hpp"

namespace proxycache {

class FileSyncer;

// Bodies that the fetches in flight keep in memory for their waiters, all
// together (update.cpp); beyond it a fetched body is sent from its file.
inline constexpr std::uint64_t kFetchedBodiesBudgetBytes = 32 << 20;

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

  const std::string& CacheDir() const { return store_->CacheDir(); }

  // --- Maintenance (CacheStore, maintenance.cpp). These block on the disk:
  // call them from core::DiskPool(), never from an I/O thread.
  // Marks `key` dirty so that its next lookup fetches again; the journal's
  // error when it cannot record that.
  core::Status Invalidate(std::string_view key) { return store_->Invalidate(key); }
  // Invalidate(assetHash(url)); the text is not parsed or examined.
  core::Status InvalidateURL(std::string_view url) { return store_->InvalidateURL(url); }
  // Forgets clean entries beyond the byte budget, deletes dirty, orphaned and
  // outdated cache files, and rewrites the journal file. Fails only when the
  // rewrite does: "could not regenerate journal: %w". One clean-up at a time.
  core::Status CleanUp() { return store_->CleanUp(); }

  // --- Disk budget: work the cache does by itself on core::DiskPool().
  // Deletes the files of keys the journal holds neither clean nor dirty
  // (left by a crash, or by entries the replay did not keep), and evicts
  // entries beyond the limits. Returns at once; call once after start-up.
  void StartUpkeep();

  // --- Administration.
  // The keys of the clean entries, least recently used first; reading them
  // counts as no use. Memory only: an I/O thread may call it.
  std::vector<std::string> Keys() const { return store_->Keys(); }
  // For the stop: closes the journal file under its lock, so an append in
  // progress completes first and later ones fail without writing. Blocks
  // on that append. The platform's invalid-argument error when already closed.
  core::Status Close() { return store_->Close(); }

 private:
  friend core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                                  const slog::Logger& logger,
                                                                  CacheLimits limits);
  // Stages and checks the journal's state in tests; nothing else reaches in.
  friend struct testing::CacheInternals;

  ProxyCache(const config::Config& appConfig, slog::Logger logger, CacheLimits limits,
             std::shared_ptr<CacheStore> store);

  // Both hold `self` so that the cache outlives a lookup whose callers are
  // gone. lookup runs on the disk pool and fetches (on the fetch thread)
  // when there is no good copy; fetch runs on the fetch thread.
  static boost::asio::awaitable<core::Result<ContentPtr>> lookup(
      std::shared_ptr<ProxyCache> self, std::string destURI,
      core::Result<httpclient::Url> destination, std::string uriHash);
  static boost::asio::awaitable<core::Result<ContentPtr>> fetch(
      std::shared_ptr<ProxyCache> self, std::string destURI,
      core::Result<httpclient::Url> destination, std::string uriHash);
  boost::asio::awaitable<core::Result<entryContent>> updateCachedEntry(
      std::string destURI, core::Result<httpclient::Url> destination, std::string uriHash);
  // Has the store evict to the limits soon when an entry must go; cheap
  // when none must.
  void requestEviction();

  const std::shared_ptr<CacheStore> store_;
  const config::Config& config_;
  slog::Logger logger_;
  const CacheLimits limits_;
  Singleflight<ContentPtr> sf_;
  // Flushes fetched files from the fetch thread (file_syncer.hpp).
  const std::shared_ptr<FileSyncer> syncer_;
  const std::shared_ptr<http::BodyBudget> fetchedBodies_ =
      std::make_shared<http::BodyBudget>(kFetchedBodiesBudgetBytes);
  // Requests since the running eviction began; the one that raises it from
  // 0 posts the eviction, which runs until it has seen them all.
  std::atomic<int> evictionRequests_{0};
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
