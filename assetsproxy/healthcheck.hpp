#pragma once

#include <memory>

#include "config/config.hpp"
#include "lib/http/message/message.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace assetsproxy {

// The handler of "/_healthcheck": 200 when no test asset is configured or
// the configured one can be had through the cache (it is not screened),
// 500 otherwise. The body is always empty.
http::Handler HealthCheckHandler(const config::Config& config, slog::Logger logger,
                                 std::shared_ptr<proxycache::ProxyCache> cache);

}  // namespace assetsproxy
