#pragma once
// The service host: assembles the logger, monitoring, the asset cache and the
// administration service (assembly.cpp); Run binds and serves, and the stops
// end it (server.cpp); Ready probes /_healthcheck until the whole path from
// listener to cache to remote server works (readiness.cpp); Routes is the
// middleware chain and the routes (routes.cpp).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.hpp"
#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/http/message/message.hpp"
#include "lib/log/logger.hpp"
#include "lib/monitoring/monitor.hpp"

namespace http {
class Server;
}
namespace proxycache {
class ProxyCache;
}
namespace proto {
class WebServerAPI;
}

namespace assetsproxy {

inline constexpr std::chrono::seconds healthCheckMaxTimeout{10};
inline constexpr std::chrono::milliseconds healthCheckRetryInterval{50};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use NewServer.
  Server(const config::Config& config, slog::Logger logger,
         std::shared_ptr<proxycache::ProxyCache> cache,
         std::shared_ptr<proto::WebServerAPI> serverAPI, monitoring::Monitor monitor);
  ~Server();

  // Blocks while the server serves; no error when it was closed by Stop.
  core::Status Run(const core::ContextPtr& ctx);
  // Succeeds once a probe of /_healthcheck answered 200.
  core::Status Ready(const core::ContextPtr& ctx);
  // Ends when the run context ends; a context that never ends before Run.
  core::ContextPtr Done();
  std::string ServerURL();

  // Closes the listener and the connections, so that Run returns no error.
  core::Status Stop();
  // The clean stop: ends the run context (Done fires), stops accepting at
  // once, lets requests in flight finish for at most `grace` and then closes
  // what is left, closes the journal, so that no record is half written when
  // the process ends, and flushes monitoring for at most 2 s. A Run that has
  // not begun serving yet will not.
  // Blocks; fails when connections had to be closed.
  core::Status Shutdown(std::chrono::steady_clock::duration grace);
  bool IsRunning() const { return running_.load(); }
  std::string ServerAddr();

  // With `loopbackListener`, requests naming a host other than this
  // machine's own names are answered 421 (DNS rebinding).
  http::Handler Routes(const std::string& serverAddr, bool loopbackListener);
  http::Middleware corsHandler(const std::string& serverAddr);

 private:
  core::Status serve(const core::ContextPtr& ctx);

  const config::Config& config_;
  slog::Logger logger_;
  std::shared_ptr<proxycache::ProxyCache> cache_;
  std::mutex mu_;
  core::ContextPtr ctx_;
  std::shared_ptr<http::Server> server_;
  std::atomic<bool> running_{false};
  bool stopping_ = false;  // guarded by mu_
  std::string serverAddr_;
  std::shared_ptr<proto::WebServerAPI> serverAPI_;
  monitoring::Monitor monitor_;
  core::ContextPtr neverDone_;
};

core::Result<std::shared_ptr<Server>> NewServer(const config::Config& config);

}  // namespace assetsproxy
