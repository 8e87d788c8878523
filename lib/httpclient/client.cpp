#include "lib/httpclient/client.hpp"

#include "config/config.hpp"
#include "lib/httpclient/dns_cache.hpp"
#include "lib/httpclient/retry.hpp"
#include "lib/httpclient/transport.hpp"

namespace httpclient {
namespace {

// The process-wide pieces, made on first use (the user-agent text is another
// module's static, so it cannot be read during static initialisation) and
// never closed: the pool's thread must not race static destruction at exit.
DnsCache& defaultDnsCache() {
  static auto* cache = new DnsCache();
  return *cache;
}

Transport& defaultTransport() {
  static auto* transport = new Transport(defaultDnsCache(), TransportSettings{
                                                                .userAgent = "assets-proxy/" + config::VERSION,
                                                            });
  return *transport;
}

}  // namespace

std::string formatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

core::Result<Response> Get(const core::ContextPtr& ctx, const Url& url) {
  auto outcome = retryClientRequest<core::Result<Response>>(
      [&]() -> core::Result<core::Result<Response>> { return defaultTransport().RoundTrip(ctx, url); });
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

core::Result<Response> Get(const core::ContextPtr& ctx, std::string_view uri) {
  auto outcome = retryClientRequest<core::Result<Response>>([&]() -> core::Result<core::Result<Response>> {
    if (auto err = ctx->Err()) return std::unexpected(*err);
    auto url = Url::Parse(uri);
    if (!url) return std::unexpected(url.error());
    return defaultTransport().RoundTrip(ctx, *url);
  });
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

}  // namespace httpclient
