#pragma once
// Which proxy requests may reach the cache: the destination must parse as a
// URL reference and its host must lie under the asset domain. The one split
// of the destination that decides this also gives the Url the cache fetches.

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/httpclient/url.hpp"

namespace proxyhandler {

enum class Verdict {
  Pass,
  BadMethod,  // 403
  BadURL,     // 400
  BadHost,    // 403
};

struct Screening {
  Verdict verdict = Verdict::Pass;
  // The parse failure, for BadURL.
  std::optional<core::Error> parseError;
  // The host as written in the destination (unescaped, not lower-cased).
  std::string host;
  // For Pass: the destination as the upstream client fetches it, or why the
  // client cannot (a reference without a scheme, user information, ...);
  // such a destination still passes, and each attempt to fetch it fails.
  core::Result<httpclient::Url> destination;
};

// The host passes when its lower-cased text ends with "." and `assetDomain`
// and it was written without escapes (the client fetches it as written),
// so the domain itself and any host that names a port are refused.
Screening ScreenDestination(std::string_view method, std::string_view destination,
                            std::string_view assetDomain);

}  // namespace proxyhandler
