#pragma once
// The Range request field (RFC 9110, section 14.2) as a server that sends a
// single part reads it: one byte range of a representation of known length.

#include <cstdint>
#include <string_view>

namespace http {

struct ByteRange {
  enum class Kind {
    Whole,          // no usable range: answer 200 with everything
    Part,           // answer 206 with bytes first..last
    Unsatisfiable,  // answer 416 with "Content-Range: bytes */<size>"
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Reads a Range value against a representation of `size` bytes: "bytes=a-b",
// "bytes=a-" and "bytes=-n", an end past the last byte clamped to it. A start
// at or past the end (and a suffix of 0 bytes) cannot be satisfied. Anything
// else is ignored (Whole): another unit, a malformed value, an end before
// its start, and several ranges, which this server answers whole rather
// than as multipart/byteranges.
ByteRange ParseByteRange(std::string_view value, std::uint64_t size);

}  // namespace http
