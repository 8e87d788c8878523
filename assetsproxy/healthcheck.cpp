/*
 * Builds a coroutine handler that fetches the configured asset through the cache and reduces the
 * outcome to a bare status code.
 */
#include "assetsproxy/healthcheck.hpp"

namespace assetsproxy {

http::Handler HealthCheckHandler(const config::Config& config, slog::Logger logger,
                                 std::shared_ptr<proxycache::ProxyCache> cache) {
  // The config is held by reference and read on each request, so it must outlive the handler.
  return [&config, logger = std::move(logger), cache = std::move(cache)](
             http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    const std::string& assetURL = config.HealthCheck.AssetURL;
    if (!assetURL.empty()) {
      auto content = co_await cache->ProxyURL(assetURL);
      if (!content) {
        logger.Err(content.error()).Msg("could not retrieve test asset");
        res.WriteHeader(500);
        co_return;
      }
    }
    res.WriteHeader(200);
  };
}

}  // namespace assetsproxy
