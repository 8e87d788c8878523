/*
 * Keeps field names in canonical form so that exact key matches suffice: the deny list is
 * canonicalized once, on first use, and addHeader converts each name before storing.
 */
#include "lib/proxycache/header_map.hpp"

#include "lib/http/message/message.hpp"

namespace proxycache {

const std::vector<std::string>& excludedHeaders() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> canonical;
    for (std::string_view name : {"Set-Cookie", "Cf-Ray", "Cf-Cache-Status", "Strict-Transport-Security",
                                  "X-Nf-Request-Id", "X-Worker", "Server"}) {
      canonical.push_back(http::CanonicalHeaderKey(name));
    }
    return canonical;
  }();
  return names;
}

void removeExcludedHeaders(HeaderMap& header) {
  for (const auto& name : excludedHeaders()) {
    header.erase(name);
  }
}

void addHeader(HeaderMap& header, std::string_view name, std::string_view value) {
  // The first value creates the field's list; a repeated field appends to it.
  header[http::CanonicalHeaderKey(name)].emplace_back(value);
}

}  // namespace proxycache
