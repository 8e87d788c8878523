#pragma once
// Parses a cache file that is already in memory. The payload is a view into
// the file's own buffer whenever the body lies in one piece there, so a hit
// holds the asset once and hands it out without copying.

#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/proxycache/cache_file_decoder.hpp"
#include "lib/proxycache/header_map.hpp"

namespace proxycache {

struct ParsedCacheFile {
  HeaderMap header;
  // Keeps `payload` alive: the file's buffer, or the joined chunks.
  std::shared_ptr<const std::string> storage;
  std::string_view payload;
};

std::expected<ParsedCacheFile, CacheFileParseError> parseCacheFile(
    std::shared_ptr<const std::string> bytes);

}  // namespace proxycache
