// Serving: binding the listener, the TLS pair, the HTTP server's run, and
// the stops.
#include "assetsproxy/server.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>

#include "assetsproxy/keypair.hpp"
#include "lib/http/h2/h2_session.hpp"
#include "lib/http/server/listen.hpp"
#include "lib/http/server/server.hpp"
#include "lib/http/server/tls.hpp"
#include "lib/monitoring/run_guard.hpp"
#include "lib/proxycache/proxycache.hpp"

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

}  // namespace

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
  // An append in progress completes first, later ones fail without writing.
  if (auto closed = cache_->Close(); !closed) {
    logger_.Error().Err(closed.error()).Msg("could not close journal");
  }
  // Reports still queued leave before the process ends.
  monitor_.Flush(std::chrono::seconds(2));
  return drained;
}

}  // namespace assetsproxy
