#include "lib/proxyhandler/screening.hpp"

#include <algorithm>

#include "lib/proxyhandler/url_reference.hpp"

namespace proxyhandler {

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
  if (!lowered.ends_with("." + std::string(assetDomain))) {
    result.verdict = Verdict::BadHost;
  }
  return result;
}

}  // namespace proxyhandler
