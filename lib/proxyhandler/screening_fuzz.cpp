// Holds the proxy route's screening against what the upstream client
// fetches: a destination that passes the screening and that the client can
// fetch must name the host that was screened, or a page could make the proxy
// fetch from a host outside the asset domain. The Url the screening hands on
// must also be the one the client makes of the text alone (the path of
// callers that hold only the text) and must read back the same from the
// text the client sends.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "lib/http/message/message.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/proxyhandler/screening.hpp"

namespace {

bool sameParts(const httpclient::Url& a, const httpclient::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.rawQuery == b.rawQuery;
}

[[noreturn]] void fail(const char* what, std::string_view destination) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(destination.size()),
               destination.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view destination(reinterpret_cast<const char*>(data), size);
  const auto screening = proxyhandler::ScreenDestination("GET", destination, config::ASSET_DOMAIN);
  if (screening.verdict != proxyhandler::Verdict::Pass) return 0;
  const auto alone = httpclient::Url::Parse(destination);
  if (alone.has_value() != screening.destination.has_value())
    fail("the text alone parses otherwise", destination);
  const auto& url = screening.destination;
  if (!url) return 0;
  if (!sameParts(*url, *alone)) fail("the text alone gives other parts", destination);
  if (!url->port.empty() || !http::EqualFold(url->host, screening.host)) {
    std::fprintf(stderr, "screened host \"%s\" but the client fetches from \"%s\" port \"%s\"\n",
                 screening.host.c_str(), url->host.c_str(), url->port.c_str());
    std::abort();
  }
  const auto sent = httpclient::Url::Parse(url->String());
  if (!sent || sent->host != url->host || sent->port != url->port)
    fail("the text sent names another host", destination);
  return 0;
}
