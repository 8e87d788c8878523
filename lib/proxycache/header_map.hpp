#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/httpclient/client.hpp"

namespace proxycache {

// Header fields keyed by canonical name ("Content-Type"), each with its
// values in arrival order, as the upstream client delivers them. The map's
// byte order is the order in which a cache file lists the fields.
using HeaderMap = httpclient::Header;

// Fields that never reach a cache file nor a client: cookies, the edge
// network's tracing, HSTS for a host that is not ours, the upstream server.
const std::vector<std::string>& excludedHeaders();

// Removes every value of every deny-listed field.
void removeExcludedHeaders(HeaderMap& header);

// Adds `value` under the canonical form of `name`.
void addHeader(HeaderMap& header, std::string_view name, std::string_view value);

}  // namespace proxycache
