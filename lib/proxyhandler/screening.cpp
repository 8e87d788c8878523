#include "lib/proxyhandler/screening.hpp"

#include <algorithm>

#include "lib/httpclient/url_reference.hpp"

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
  const auto reference = httpclient::SplitURLReference(destination);
  auto host = httpclient::CheckURLReference(reference);
  if (!host) {
    result.verdict = Verdict::BadURL;
    result.parseError = host.error();
    return result;
  }
  result.host = std::move(*host);
  if (!httpclient::HostUnderDomain(result.host, assetDomain) || writtenWithEscapes(result.host)) {
    result.verdict = Verdict::BadHost;
    return result;
  }
  result.destination = httpclient::Url::FromReference(reference);
  return result;
}

}  // namespace proxyhandler
