#pragma once

#include <string>
#include <string_view>

namespace proxycache {

// The cache key of a destination URL: SHA-256 of its text exactly as the
// client sent it, as 64 lower-case hex digits. Nothing is normalised, so
// letter case, escapes, a trailing slash and the query all change the key.
std::string assetHash(std::string_view uri);

// Whether `name` has the form of a cache key, as every cache file's name has.
bool isAssetHash(std::string_view name);

}  // namespace proxycache
