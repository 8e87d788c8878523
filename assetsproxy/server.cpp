#include "assetsproxy/server.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>

#include "assetsproxy/healthcheck.hpp"
#include "assetsproxy/keypair.hpp"
#include "assetsproxy/proxy_routes.hpp"
#include "lib/http/cors.hpp"
#include "lib/http/h2_session.hpp"
#include "lib/http/host_guard.hpp"
#include "lib/http/listen.hpp"
#include "lib/http/no_cache.hpp"
#include "lib/http/recoverer.hpp"
#include "lib/http/request_id.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/http/tls.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/log/request_log.hpp"
#include "lib/monitoring/run_guard.hpp"
#include "lib/proxycache/proxycache.hpp"
#include "proto/messages.hpp"
#include "rpc/rpc.hpp"

namespace assetsproxy {
namespace {

// The moment the process started, for the life span that a fault report carries.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

// Clears the running flag when Run leaves, after the monitoring guard.
class ClearOnExit {
 public:
  explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClearOnExit() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

monitoring::Monitor startMonitoring(const config::Config& config, const slog::Logger& logger) {
  monitoring::Monitor monitor;
  if (!config.Monitoring.Sentry.Enabled) return monitor;
  auto started = monitoring::Init({.dsn = config.Monitoring.Sentry.DSN,
                                   .release = config::VERSION,
                                   .dist = config::DISTRIBUTION,
                                   .environment = config::ENVIRONMENT});
  if (started) {
    monitor = *started;
  } else {
    logger.Warn().Err(started.error()).Msg("sentry not initialized");
  }
  monitor.SetContext("app.config", {{"ssl.enabled", config.SSL.Enabled},
                                    {"service.listen", config.Service.Listen},
                                    {"service.workingDirectory", config.Service.WorkingDirectory}});
  return monitor;
}

// The host of "host:port", without the brackets of an IPv6 address.
std::string hostOf(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

core::Result<std::shared_ptr<Server>> NewServer(const config::Config& config) {
  slog::Logger logger = slog::New({.serviceName = "assets-proxy",
                                   .level = config.Logging.Level,
                                   .levelFieldName = "severity",
                                   .json = config.Logging.JSON,
                                   .concise = config.Logging.Concise,
                                   .tags = {{"serviceVersion", config::VERSION},
                                            {"serviceBuildDate", config::BUILDDATE}}});

  monitoring::Monitor monitor = startMonitoring(config, logger);

  auto cache = proxycache::NewProxyCache(config, logger);
  if (!cache) {
    monitor.CaptureError(core::wrap("can not start assets proxy cache: ", cache.error()));
    logger.Error().Err(cache.error()).Msg("unable to start proxy-cache service");
    // The entry point ends the process at once: give the report its chance.
    monitor.Flush(std::chrono::seconds(5));
    return core::Fail(cache.error());
  }

  // In the background: readiness does not wait for it.
  (*cache)->StartUpkeep();
  auto serverAPI = rpc::NewWebServerAPI(config, logger, *cache);
  return std::make_shared<Server>(config, logger, *cache, std::move(serverAPI), std::move(monitor));
}

Server::Server(const config::Config& config, slog::Logger logger,
               std::shared_ptr<proxycache::ProxyCache> cache,
               std::shared_ptr<proto::WebServerAPI> serverAPI, monitoring::Monitor monitor)
    : config_(config),
      logger_(std::move(logger)),
      cache_(std::move(cache)),
      serverAPI_(std::move(serverAPI)),
      monitor_(std::move(monitor)),
      neverDone_(core::Context::Background()) {}

Server::~Server() = default;

core::Status Server::Run(const core::ContextPtr& ctx) {
  if (running_.exchange(true)) return core::Fail("server is already running");
  ClearOnExit clearRunning(running_);
  monitoring::RunGuard guard{.enabled = config_.Monitoring.Sentry.Enabled,
                             .monitor = monitor_,
                             .startTime = startTime};
  return guard.Run([&] { return serve(ctx); });
}

core::Status Server::serve(const core::ContextPtr& ctx) {
  // The listener moves onto the server's own I/O context once serving starts.
  boost::asio::io_context bindContext;
  auto listener = http::Listen(bindContext.get_executor(), config_.Service.Listen);
  if (!listener) {
    monitor_.CaptureError(core::wrap("can not start assets proxy service: ", listener.error()));
    logger_.Error()
        .Err(listener.error())
        .Str("addr", config_.Service.Listen)
        .Msg("unable to bind to address");
    return core::Fail(listener.error());
  }
  const auto port = listener->local_endpoint().port();

  std::string serverAddr;
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (config_.SSL.Enabled) {
    auto pair = InspectKeyPair(config_.SSL.Cert, config_.SSL.Key);
    if (!pair) {
      switch (pair.error().step) {
        case KeyPairStep::kLoad:
          logger_.Error().Err(pair.error().error).Msg("could not load keypair");
          break;
        case KeyPairStep::kMissingCertificate:
          logger_.Error().Err(pair.error().error).Msg("certificate was not found in X509 data");
          break;
        case KeyPairStep::kParse:
          logger_.Error().Err(pair.error().error).Msg("failed to parse certificate");
          break;
      }
      return core::Fail(pair.error().error);
    }
    auto context = http::NewTLSContext(config_.SSL.Cert, config_.SSL.Key);
    if (!context) {
      logger_.Error().Err(context.error()).Msg("could not load keypair");
      return core::Fail(context.error());
    }
    tls = std::move(*context);
    serverAddr = pair->commonName + ":" + std::to_string(port);
  } else {
    serverAddr = http::FormatEndpoint(listener->local_endpoint());
  }

  // On loopback, only a page that rebinds a name of its own to this machine
  // sends another host name; on other addresses the service is meant to be
  // reached by whatever names point at it.
  const bool loopback = listener->local_endpoint().address().is_loopback();
  auto httpServer = std::make_shared<http::Server>(Routes(serverAddr, loopback));
  // Over TLS, clients that offer "h2" get HTTP/2 on the same listener.
  if (tls) http::EnableHttp2(*httpServer);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    server_ = httpServer;
    serverAddr_ = serverAddr;
    ctx_ = core::Context::WithCancel(ctx);
  }

  // The game's launcher reads this line through a pipe: write it whole, at once.
  std::string line = "Quillmere assets proxy listening at " + ServerURL() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  core::Error end = tls ? httpServer->ServeTLS(std::move(*listener), tls)
                        : httpServer->Serve(std::move(*listener));
  if (!end.Is(http::ErrServerClosed())) {
    logger_.Error().Err(end).Msg("HTTP server exited with failure");
    return core::Fail(end);
  }
  return {};
}

core::Status Server::Ready(const core::ContextPtr& ctx) {
  auto probe = core::Context::WithTimeout(ctx, healthCheckMaxTimeout);
  std::optional<core::Error> lastErr;
  std::string reason;
  for (;;) {
    auto done = Done();
    auto cycle = core::Context::WithTimeout(probe, healthCheckRetryInterval);
    auto stopWaiting = done->OnDone([cycle] { cycle->Cancel(); });
    cycle->WaitFor(healthCheckMaxTimeout + healthCheckRetryInterval);
    done->RemoveCallback(stopWaiting);

    if (probe->Done()) {
      reason = "timed-out";
      break;
    }
    if (done->Done()) {
      reason = "service is stopped";
      break;
    }

    std::string url = ServerURL();
    if (url.empty()) {
      auto event = logger_.Warn();
      if (lastErr) event.Err(*lastErr);
      event.Msg("invalid server URL");
      lastErr = core::Error("server URL is empty");
      continue;
    }
    auto response = httpclient::Get(probe, url + "/_healthcheck");
    if (!response) {
      lastErr = core::wrap("HTTP request failed: ", response.error());
      logger_.Error().Err(*lastErr).Msg("ping service is not responding");
      continue;
    }
    if (response->statusCode == 200) {
      probe->Cancel();
      return {};
    }
    lastErr = core::Error("unexpected status code: " + std::to_string(response->statusCode));
    logger_.Error().Err(*lastErr).Msg("got unexpected status code");
  }
  probe->Cancel();
  return core::Fail(core::wrap(
      "health check failed after " + std::to_string(healthCheckMaxTimeout.count()) +
          "s, last error was: ",
      core::Error(reason)));
}

core::ContextPtr Server::Done() {
  std::lock_guard lock(mu_);
  return ctx_ ? ctx_ : neverDone_;
}

std::string Server::ServerURL() {
  std::lock_guard lock(mu_);
  if (serverAddr_.empty()) return {};
  return (config_.SSL.Enabled ? "https://" : "http://") + serverAddr_;
}

std::string Server::ServerAddr() {
  std::lock_guard lock(mu_);
  return serverAddr_;
}

core::Status Server::Stop() {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) return core::Fail("server is not running");
  server->Close();
  return {};
}

core::Status Server::Shutdown(std::chrono::steady_clock::duration grace) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    server = server_;
    if (ctx_) ctx_->Cancel();
  }
  core::Status drained;
  if (server) drained = server->Shutdown(grace);
  // Under the journal's lock: an append in progress completes first, later
  // ones fail without writing.
  if (auto closed = cache_->Journal->Close(); !closed) {
    logger_.Error().Err(closed.error()).Msg("could not close journal");
  }
  // Reports still queued leave before the process ends.
  monitor_.Flush(std::chrono::seconds(2));
  return drained;
}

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

  std::vector<http::Middleware> chain = {http::RequestID(), slog::RequestLogger(logger_),
                                         http::Recoverer()};
  if (loopbackListener) {
    chain.push_back(
        http::RefuseForeignHostNames({"localhost", config::LOCAL_HOST_NAME, hostOf(serverAddr)}));
  }
  chain.push_back(http::NoCache());
  chain.push_back(corsHandler(serverAddr));
  return http::Chain(chain, router.AsHandler());
}

}  // namespace assetsproxy
