#pragma once
// Decodes a gzip body as it arrives: only a gzip answer to the client's gzip
// offer is decoded; any other coding is passed on as it came.

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace httpclient {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Receives decoded bytes; an error stops the decoding and is returned.
  using Output = std::function<core::Status(std::string_view)>;

  // Hands what `in` decodes to to `out`, in pieces of at most 64 KiB, so a
  // small input that decodes to a huge body never sits in memory at once.
  // Several gzip members in a row decode one after the other.
  core::Status Write(std::string_view in, const Output& out);
  // Fails when the stream stopped inside a member; no input at all is an
  // empty body.
  core::Status Finish() const;

 private:
  z_stream stream_{};
  bool inMember_ = false;
  bool broken_ = false;
};

}  // namespace httpclient
