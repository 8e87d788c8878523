/*
 * Puts a screening step in front of the cache's proxy handler. Each request's method and wildcard
 * destination are judged first; a refusal is logged, answered with a status and goes no further,
 * while a pass is handed to the inner handler.
 */
#include "assetsproxy/proxy_routes.hpp"

#include "lib/core/quote.hpp"
#include "lib/proxyhandler/proxy_handler.hpp"
#include "lib/proxyhandler/screening.hpp"

namespace assetsproxy {

http::Handler ProxyRoute(std::shared_ptr<proxycache::ProxyCache> cache, slog::Logger logger,
                         std::string assetDomain) {
  auto serve = proxyhandler::ProxyHandler(std::move(cache), logger);
  return [serve = std::move(serve), logger = std::move(logger), assetDomain = std::move(assetDomain)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    const std::string& destination = req.params["*"];
    auto screening = proxyhandler::ScreenDestination(req.method, destination, assetDomain);
    switch (screening.verdict) {
      case proxyhandler::Verdict::BadMethod:
        logger.Warn().Msg("invalid method " + core::Quote(req.method));
        res.WriteHeader(403);
        co_return;
      case proxyhandler::Verdict::BadURL:
        // parseError is read for this verdict alone, which must come with it set.
        logger.Err(*screening.parseError).Msg("invalid URL: " + core::Quote(destination));
        res.WriteHeader(400);
        co_return;
      case proxyhandler::Verdict::BadHost:
        logger.Info().Msg("invalid destination host: " + core::Quote(screening.host));
        res.WriteHeader(403);
        co_return;
      case proxyhandler::Verdict::Pass:
        break;
    }
    // Passes on the destination as the screening returned it, so the fetch uses the value that was
    // judged and not the raw wildcard text.
    co_await serve(req, res, std::move(screening.destination));
  };
}

}  // namespace assetsproxy
