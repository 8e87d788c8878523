#pragma once
// The cache administration service: the four operations of the
// administration protocol mapped onto the asset cache and its journal.
//
//   serverAPI = rpc::NewWebServerAPI(config, logger, cache);
//   router.Handle("/rpc/*", proto::AsHandler(proto::NewWebServerAPIServer(serverAPI)));

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/proxycache.hpp"
#include "proto/messages.hpp"

namespace rpc {

class WebServerAPI final : public proto::WebServerAPI {
 public:
  WebServerAPI(slog::Logger logger, std::shared_ptr<proxycache::ProxyCache> proxyCache);

  // The keys of the clean entries, least recently used first; reading them
  // counts as no use.
  boost::asio::awaitable<core::Result<std::vector<std::string>>> GetCachedFileHashes(
      proto::CallContext& ctx) override;
  // Each text trimmed of white space, then invalidated by URL; failures of
  // single invalidations are not reported. Always true.
  boost::asio::awaitable<core::Result<bool>> InvalidateCachedFilesByURL(
      proto::CallContext& ctx, std::vector<std::string> uris) override;
  // Each text trimmed, then invalidated as a key, except a text that still
  // holds a line feed (no journal record can carry it). Always true.
  boost::asio::awaitable<core::Result<bool>> InvalidateCachedFilesByHash(
      proto::CallContext& ctx, std::vector<std::string> hashes) override;
  // The cache's clean-up; its error (a failed journal rewrite) with false.
  boost::asio::awaitable<core::Result<bool>> PurgeInvalidCachedFiles(proto::CallContext& ctx) override;

 private:
  // The server owns both; the operations read only proxyCache_.
  slog::Logger logger_;
  std::shared_ptr<proxycache::ProxyCache> proxyCache_;
};

// Takes the configuration as the server passes it; no operation reads it.
std::shared_ptr<WebServerAPI> NewWebServerAPI(const config::Config& c, slog::Logger logger,
                                              std::shared_ptr<proxycache::ProxyCache> proxyCache);

}  // namespace rpc
