// Assembly: the logger, monitoring, the asset cache and the administration
// service a Server is made of, from the configuration.
#include <chrono>

#include "assetsproxy/server.hpp"
#include "lib/proxycache/proxycache.hpp"
#include "rpc/rpc.hpp"

namespace assetsproxy {
namespace {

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

}  // namespace assetsproxy
