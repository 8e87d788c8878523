#include "rpc/rpc.hpp"

#include "lib/core/pools.hpp"
#include "lib/journal/white_space.hpp"

namespace rpc {

using boost::asio::awaitable;

WebServerAPI::WebServerAPI(const config::Config& c, slog::Logger logger,
                           std::shared_ptr<proxycache::ProxyCache> proxyCache)
    : config_(c), logger_(std::move(logger)), proxyCache_(std::move(proxyCache)) {}

std::shared_ptr<WebServerAPI> NewWebServerAPI(const config::Config& c, slog::Logger logger,
                                              std::shared_ptr<proxycache::ProxyCache> proxyCache) {
  return std::make_shared<WebServerAPI>(c, std::move(logger), std::move(proxyCache));
}

awaitable<core::Result<std::vector<std::string>>> WebServerAPI::GetCachedFileHashes(proto::CallContext&) {
  // A copy taken under the map's read lock: memory only, no disk.
  co_return proxyCache_->LRU->Keys();
}

// Invalidations append to the journal file, so they run on the disk pool.
awaitable<core::Result<bool>> WebServerAPI::InvalidateCachedFilesByURL(proto::CallContext&,
                                                                       std::vector<std::string> uris) {
  co_await core::Offload(core::DiskPool(), [cache = proxyCache_, uris = std::move(uris)] {
    for (const std::string& uri : uris) (void)cache->InvalidateURL(journal::TrimSpace(uri));
  });
  co_return true;
}

awaitable<core::Result<bool>> WebServerAPI::InvalidateCachedFilesByHash(proto::CallContext&,
                                                                        std::vector<std::string> hashes) {
  co_await core::Offload(core::DiskPool(), [cache = proxyCache_, hashes = std::move(hashes)] {
    for (const std::string& hash : hashes) {
      const std::string_view key = journal::TrimSpace(hash);
      if (key.find('\n') != std::string_view::npos) continue;
      (void)cache->Invalidate(key);
    }
  });
  co_return true;
}

awaitable<core::Result<bool>> WebServerAPI::PurgeInvalidCachedFiles(proto::CallContext&) {
  auto cleaned = co_await core::Offload(core::DiskPool(), [cache = proxyCache_] { return cache->CleanUp(); });
  if (!cleaned) co_return std::unexpected(cleaned.error());
  co_return true;
}

}  // namespace rpc
