#include "lib/proxycache/cache_file_reader.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace proxycache {

std::expected<ParsedCacheFile, CacheFileParseError> parseCacheFile(
    std::shared_ptr<const std::string> bytes) {
  CacheFileDecoder decoder(static_cast<std::uint32_t>(
      std::min<std::size_t>(bytes->size(), std::numeric_limits<std::uint32_t>::max())));
  std::vector<std::string_view> bodyPieces;
  std::string_view rest = *bytes;
  // The head first, then the body: the decoder pauses between them.
  for (int part = 0; part < 2 && !rest.empty(); ++part) {
    auto used = decoder.Feed(rest, bodyPieces);
    if (!used) return std::unexpected(used.error());
    rest.remove_prefix(*used);
  }
  // A body without a length runs to the end of the file; anything else
  // still missing means the file was cut short.
  if (auto ended = decoder.End(); !ended) return std::unexpected(ended.error());

  ParsedCacheFile parsed;
  parsed.header = std::move(decoder.Header());
  if (bodyPieces.size() <= 1) {
    parsed.payload = bodyPieces.empty() ? std::string_view{} : bodyPieces.front();
    parsed.storage = std::move(bytes);
  } else {
    std::string joined;
    std::size_t total = 0;
    for (auto piece : bodyPieces) total += piece.size();
    joined.reserve(total);
    for (auto piece : bodyPieces) joined += piece;
    auto owned = std::make_shared<const std::string>(std::move(joined));
    parsed.payload = *owned;
    parsed.storage = std::move(owned);
  }
  return parsed;
}

}  // namespace proxycache
