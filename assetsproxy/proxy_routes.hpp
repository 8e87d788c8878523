#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "lib/http/message/message.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace assetsproxy {

// The handler of "/_proxy/*" (registered for GET and HEAD): admits GET,
// HEAD and OPTIONS, requires the destination in the wildcard to parse as a
// URL reference (400 otherwise) whose host lies under `assetDomain` (403
// otherwise), then serves it through the cache.
http::Handler ProxyRoute(std::shared_ptr<proxycache::ProxyCache> cache, slog::Logger logger,
                         std::string assetDomain = config::ASSET_DOMAIN);

}  // namespace assetsproxy
