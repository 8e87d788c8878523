#pragma once
// Decodes a cache file fed in pieces, front to back: its head once, then the
// body's bytes with the framing taken off (a length, chunks, or everything
// to the end of the file). Body bytes come out as views into the bytes fed,
// so a whole file in memory and a file read piece by piece share one parser.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/proxycache/header_map.hpp"

namespace proxycache {

struct CacheFileParseError {
  // Whether the status line and fields had been read when parsing failed.
  bool inBody = false;
  core::Error error;
};

class CacheFileDecoder {
 public:
  // A head larger than `headerLimit` bytes is refused.
  explicit CacheFileDecoder(std::uint32_t headerLimit);
  ~CacheFileDecoder();
  CacheFileDecoder(const CacheFileDecoder&) = delete;
  CacheFileDecoder& operator=(const CacheFileDecoder&) = delete;

  // Decodes what it can of `bytes` and returns how many it used; the rest
  // (an incomplete head or chunk line) must be fed again with the bytes that
  // follow it. Body bytes found are appended to `body` as views into `bytes`.
  // Before the head is complete, stops right after it (see HeaderDone).
  std::expected<std::size_t, CacheFileParseError> Feed(std::string_view bytes,
                                                       std::vector<std::string_view>& body);
  // The file ended here: fine for a complete message or a body that runs to
  // the end of the file, an error when more was announced.
  std::expected<void, CacheFileParseError> End();

  bool HeaderDone() const;
  bool Done() const;
  bool Chunked() const;
  // The body's length when the head gives it (not chunked).
  std::optional<std::uint64_t> ContentLength() const;
  // The fields, without the file's own framing; valid once HeaderDone.
  HeaderMap& Header();

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace proxycache
