#pragma once
// Lays an upstream answer out as the HTTP/1.x message that a cache file
// holds. The layout borrows the body from the answer instead of copying it,
// so a large asset is held once while its file is written.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/proxycache/header_map.hpp"

namespace proxycache {

class CacheFileLayout {
 public:
  // The file's bytes in order; valid while this layout and its answer live.
  const std::vector<std::string_view>& Pieces() const { return pieces_; }
  std::int64_t Size() const { return size_; }
  // CRC-32 of exactly the bytes the file will hold.
  std::uint32_t Checksum() const { return checksum_; }
  // All pieces joined; for callers that want one buffer.
  std::string Bytes() const;

  void AppendText(std::string text);
  void AppendBorrowed(std::string_view bytes);

 private:
  std::deque<std::string> owned_;  // a deque keeps the framing texts in place
  std::vector<std::string_view> pieces_;
  std::int64_t size_ = 0;
  std::uint32_t checksum_ = 0;
};

// The pieces of the file's framing, shared with the streaming writer
// (cache_file_sink.hpp): the status line and fields up to the empty line,
// the size line that opens a chunk, and the last chunk with the trailer.
std::string cacheFileHead(const httpclient::Response& response);
std::string chunkSizeLine(std::size_t size);
std::string lastChunk(const HeaderMap& trailer);
// Body bytes per chunk of a chunked body.
inline constexpr std::size_t kCacheFileChunkSize = 32 * 1024;

// Fails when the body does not have the length the upstream stated: such a
// body was cut short and must not be stored.
core::Result<CacheFileLayout> layoutCacheFile(const httpclient::Response& response);

// Writes every piece, retrying short writes.
core::Status writeCacheFile(int fd, const CacheFileLayout& layout);

}  // namespace proxycache
