#include "lib/proxycache/proxycache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "lib/core/pools.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/proxycache/file_syncer.hpp"

namespace proxycache {

ProxyCache::ProxyCache(const config::Config& appConfig, slog::Logger logger, CacheLimits limits,
                       std::shared_ptr<CacheStore> store)
    : store_(std::move(store)),
      config_(appConfig),
      logger_(std::move(logger)),
      limits_(limits),
      syncer_(
          FileSyncer::Make(httpclient::FetchExecutor(), FileSyncer::ModeFor(store_->CacheDir()))),
      background_(core::DiskPool()) {}

ProxyCache::~ProxyCache() { background_.Stop(); }

core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                        const slog::Logger& logger,
                                                        CacheLimits limits) {
  std::string cacheDir = config::JoinPath(appConfig.Service.WorkingDirectory, "proxycache");
  auto cacheLogger = logger.With().Str("lib", "proxycache").Str("cacheDir", cacheDir).Logger();
  auto store = CacheStore::Open(std::move(cacheDir), cacheLogger, limits);
  if (!store) return core::Fail(store.error());
  return std::shared_ptr<ProxyCache>(
      new ProxyCache(appConfig, std::move(cacheLogger), limits, std::move(*store)));
}

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::ProxyURL(
    std::string destURI, core::Result<httpclient::Url> destination) {
  std::string uriHash = assetHash(destURI);
  if (ContentPtr copy = store_->FindVerifiedCopy(uriHash)) co_return copy;
  // A key the journal holds clean is looked up on the disk pool, so a hit
  // never waits behind a fetch; any other has no copy to read, and its
  // fetch starts on the fetch thread at once, without a hop through the
  // pool. (A named lambda: GCC 12 destroys lambda temporaries inside a
  // co_await expression twice.) The single flight calls it at most once, so
  // it may hand its captures on.
  const bool stored = store_->HoldsClean(uriHash);
  auto work = [self = shared_from_this(), destURI = std::move(destURI),
               destination = std::move(destination), uriHash, stored]() mutable {
    if (stored) return lookup(self, std::move(destURI), std::move(destination), uriHash);
    return fetch(self, std::move(destURI), std::move(destination), uriHash);
  };
  const boost::asio::any_io_executor executor =
      stored ? boost::asio::any_io_executor(core::DiskPool().get_executor())
             : httpclient::FetchExecutor();
  auto result = co_await sf_.Do(uriHash, executor, work);
  if (!result) co_return core::Fail(core::wrap("failed to retrieve asset: ", result.error()));
  co_return result;
}

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::ProxyURL(std::string destURI) {
  auto destination = httpclient::Url::Parse(destURI);
  return ProxyURL(std::move(destURI), std::move(destination));
}

boost::asio::awaitable<core::Status> ProxyCache::Store(std::string destURI,
                                                       core::Result<httpclient::Url> destination) {
  auto result = co_await ProxyURL(std::move(destURI), std::move(destination));
  if (!result) co_return core::Fail(core::wrap("failed to store URL:  ", result.error()));
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> ProxyCache::Store(std::string destURI) {
  auto destination = httpclient::Url::Parse(destURI);
  return Store(std::move(destURI), std::move(destination));
}

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::lookup(
    std::shared_ptr<ProxyCache> self, std::string destURI,
    core::Result<httpclient::Url> destination, std::string uriHash) {
  auto hit = self->store_->retrieveEntryFromCache(uriHash);
  if (!hit) co_return core::Fail(hit.error());
  if (*hit) co_return *hit;
  auto fetching = boost::asio::co_spawn(
      httpclient::FetchExecutor(), fetch(self, std::move(destURI), std::move(destination), uriHash),
      boost::asio::use_awaitable);
  co_return co_await std::move(fetching);
}

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::fetch(
    std::shared_ptr<ProxyCache> self, std::string destURI,
    core::Result<httpclient::Url> destination, std::string uriHash) {
  std::optional<core::Result<entryContent>> fetched;
  {
    CacheStore::FetchingMark mark(*self->store_, uriHash);
    fetched = co_await self->updateCachedEntry(std::move(destURI), std::move(destination), uriHash);
  }
  // Once the fetch has read its file back and no longer counts as under way:
  // an entry larger than the whole budget is then evicted like any other.
  self->requestEviction();
  if (!*fetched) co_return core::Fail(fetched->error());
  co_return std::make_shared<const entryContent>(std::move(**fetched));
}

void ProxyCache::StartUpkeep() {
  background_.Post([this] { store_->DeleteOrphans(); });
  requestEviction();
}

void ProxyCache::requestEviction() {
  if (!store_->OverLimits()) return;
  if (evictionRequests_.fetch_add(1) != 0) return;
  background_.Post([this] {
    for (int seen = evictionRequests_.load();; seen = evictionRequests_.load()) {
      store_->EvictToLimits();
      if (evictionRequests_.fetch_sub(seen) == seen) return;
    }
  });
}

}  // namespace proxycache
