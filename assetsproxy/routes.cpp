// The routes and the middleware chain every request passes through.
#include <string>
#include <vector>

#include "assetsproxy/healthcheck.hpp"
#include "assetsproxy/proxy_routes.hpp"
#include "assetsproxy/server.hpp"
#include "lib/http/middleware/cors.hpp"
#include "lib/http/middleware/host_guard.hpp"
#include "lib/http/middleware/no_cache.hpp"
#include "lib/http/middleware/recoverer.hpp"
#include "lib/http/middleware/request_id.hpp"
#include "lib/http/middleware/router.hpp"
#include "lib/log/request_log.hpp"
#include "proto/messages.hpp"

namespace assetsproxy {
namespace {

// The host of "host:port", without the brackets of an IPv6 address.
std::string hostOf(const std::string& address) {
  // Cuts at the last colon, then strips the brackets: "[::1]:41214" becomes "[::1]" and then
  // "::1". Text without a colon is taken whole.
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Lets browsers read answers from pages on the server's own host, on whatever port, and from https
// subdomains of the asset domain. The own origin follows the SSL setting, so the other scheme is
// not listed. Preflight answers may be kept for 600 s, ten minutes.
http::Middleware Server::corsHandler(const std::string& serverAddr) {
  std::string scheme = config_.SSL.Enabled ? "https://" : "http://";
  http::Cors cors({.allowedOrigins = {scheme + hostOf(serverAddr) + ":*",
                                      "https://*." + config::ASSET_DOMAIN},
                   .allowedMethods = {"HEAD", "GET", "POST", "OPTIONS"},
                   .allowedHeaders = {"Accept", "Authorization", "Content-Type", "Release"},
                   .exposedHeaders = {"Link"},
                   .maxAgeSeconds = 600});
  return cors.AsMiddleware();
}

// Builds the whole request path for one listener. The handlers share cache_ and serverAPI_ and
// refer to config_, so the config must outlive what is returned.
http::Handler Server::Routes(const std::string& serverAddr, bool loopbackListener) {
  http::Router router;
  router.Get("/_ping", [](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
    res.Write(".");
    co_return;
  });
  router.Get("/_healthcheck", HealthCheckHandler(config_, logger_, cache_));
  http::Handler proxy = ProxyRoute(cache_, logger_);
  router.Get("/_proxy/*", proxy);
  // Served like GET without the body: a client may check an asset's fields.
  router.Handle("HEAD", "/_proxy/*", proxy);
  router.HandleAll("/rpc/*", proto::AsHandler(proto::NewWebServerAPIServer(serverAPI_)));

  // The position in this vector fixes the nesting around the router, so the place of a new entry
  // matters.
  std::vector<http::Middleware> chain = {http::RequestID(), slog::RequestLogger(logger_),
                                         http::Recoverer()};
  // The names let through include the host of serverAddr, which is the certificate's common name
  // under TLS and the bound IP address otherwise.
  if (loopbackListener) {
    chain.push_back(
        http::RefuseForeignHostNames({"localhost", config::LOCAL_HOST_NAME, hostOf(serverAddr)}));
  }
  chain.push_back(http::NoCache());
  chain.push_back(corsHandler(serverAddr));
  return http::Chain(chain, router.AsHandler());
}

}  // namespace assetsproxy
