// The readiness probe: /_healthcheck asked over the listener itself, so that
// a success shows the whole path from listener to cache to remote server.
#include <optional>
#include <string>

#include "assetsproxy/server.hpp"
#include "lib/httpclient/client.hpp"

namespace assetsproxy {

// Polls until a probe answers 200, the 10 s limit runs out or the service stops. The wait comes
// first in each round, so even the first request goes out about 50 ms in.
core::Status Server::Ready(const core::ContextPtr& ctx) {
  auto probe = core::Context::WithTimeout(ctx, healthCheckMaxTimeout);
  std::optional<core::Error> lastErr;
  std::string reason;
  for (;;) {
    // Fetched anew each round, because Done() hands out a never-ending context until serve has
    // stored the run context.
    auto done = Done();
    auto cycle = core::Context::WithTimeout(probe, healthCheckRetryInterval);
    auto stopWaiting = done->OnDone([cycle] { cycle->Cancel(); });
    // The cycle ends by itself after 50 ms, or sooner with the probe or the service; the longer
    // bound here is just a ceiling.
    cycle->WaitFor(healthCheckMaxTimeout + healthCheckRetryInterval);
    // Without this, each round would leave one more callback behind, up to about 200 in 10 s.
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
    // Bound to the probe and not to the cycle, so an answer may take longer than 50 ms.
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

}  // namespace assetsproxy
