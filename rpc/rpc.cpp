#include "rpc/rpc.hpp"

#include "lib/core/pools.hpp"
#include "lib/core/white_space.hpp"

namespace rpc {

using boost::asio::awaitable;

WebServerAPI::WebServerAPI(slog::Logger logger, std::shared_ptr<proxycache::ProxyCache> proxyCache)
    : logger_(std::move(logger)), proxyCache_(std::move(proxyCache)) {}

std::shared_ptr<WebServerAPI> NewWebServerAPI(const config::Config&, slog::Logger logger,
                                              std::shared_ptr<proxycache::ProxyCache> proxyCache) {
  return std::make_shared<WebServerAPI>(std::move(logger), std::move(proxyCache));
}

awaitable<core::Result<std::vector<std::string>>> WebServerAPI::GetCachedFileHashes(proto::CallContext&) {
  // Memory only, no disk: answered on this thread.
  co_return proxyCache_->Keys();
}

// Invalidations append to the journal file, so they run on the disk pool.
// The jobs borrow the lists, which the awaiting call keeps alive; each job is
// a named local because GCC 12 destroys a capturing lambda written inside a
// co_await expression twice.
awaitable<core::Result<bool>> WebServerAPI::InvalidateCachedFilesByURL(proto::CallContext&,
                                                                       std::vector<std::string> uris) {
  auto invalidate = [cache = proxyCache_, &uris] {
    for (const std::string& uri : uris) (void)cache->InvalidateURL(core::TrimSpace(uri));
  };
  co_await core::Offload(core::DiskPool(), std::move(invalidate));
  co_return true;
}

awaitable<core::Result<bool>> WebServerAPI::InvalidateCachedFilesByHash(proto::CallContext&,
                                                                        std::vector<std::string> hashes) {
  auto invalidate = [cache = proxyCache_, &hashes] {
    for (const std::string& hash : hashes) {
      const std::string_view key = core::TrimSpace(hash);
      if (key.find('\n') != std::string_view::npos) continue;
      (void)cache->Invalidate(key);
    }
  };
  co_await core::Offload(core::DiskPool(), std::move(invalidate));
  co_return true;
}

awaitable<core::Result<bool>> WebServerAPI::PurgeInvalidCachedFiles(proto::CallContext&) {
  auto cleanUp = [cache = proxyCache_] { return cache->CleanUp(); };
  auto cleaned = co_await core::Offload(core::DiskPool(), std::move(cleanUp));
  if (!cleaned) co_return std::unexpected(cleaned.error());
  co_return true;
}

}  // namespace rpc
