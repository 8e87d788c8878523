// Holds the proxy route's screening and the upstream client's URL parser
// against each other: a destination that passes the screening and that the
// client would fetch must name the host that was screened, or a page could
// make the proxy fetch from a host outside the asset domain.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/buildinfo.hpp"
#include "lib/http/message/message.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/proxyhandler/screening.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view destination(reinterpret_cast<const char*>(data), size);
  const auto screening = proxyhandler::ScreenDestination("GET", destination, config::buildinfo::kAssetDomain);
  if (screening.verdict != proxyhandler::Verdict::Pass) return 0;
  const auto url = httpclient::Url::Parse(destination);
  if (!url) return 0;
  if (!url->port.empty() || !http::EqualFold(url->host, screening.host)) {
    std::fprintf(stderr, "screened host \"%s\" but the client fetches from \"%s\" port \"%s\"\n",
                 screening.host.c_str(), url->host.c_str(), url->port.c_str());
    std::abort();
  }
  return 0;
}
