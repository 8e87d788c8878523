#include "lib/proxyhandler/screening.hpp"

#include <algorithm>

#include "lib/proxyhandler/url_reference.hpp"

namespace proxyhandler {
namespace {

// The upstream client reads the host as written, escapes and all, while the
// screening reads it unescaped: a host written with escapes would pass the
// screening under one name and be fetched under another. Unescaped, only
// escapes leave a "%" (from "%25") or a non-ASCII byte in a host that the
// client accepts; no DNS name holds either.
bool writtenWithEscapes(std::string_view host) {
  return std::ranges::any_of(host, [](char c) { return c == '%' || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

Screening ScreenDestination(std::string_view method, std::string_view destination,
                            std::string_view assetDomain) {
  Screening result;
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
    result.verdict = Verdict::BadMethod;
    return result;
  }
  auto url = ParseURLReference(destination);
  if (!url) {
    result.verdict = Verdict::BadURL;
    result.parseError = url.error();
    return result;
  }
  result.host = url->host;
  std::string lowered = url->host;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!lowered.ends_with("." + std::string(assetDomain)) || writtenWithEscapes(url->host)) {
    result.verdict = Verdict::BadHost;
  }
  return result;
}

}  // namespace proxyhandler
