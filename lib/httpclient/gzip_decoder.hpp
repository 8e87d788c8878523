#pragma once
// Decodes a gzip body as it arrives. libcurl's own decoding is off
// (CURLOPT_HTTP_CONTENT_DECODING 0): it would also decode codings the client
// never offered and fail on ones it does not know, while only a gzip answer
// to the gzip offer is to be decoded.

#include <zlib.h>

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

  // Appends what `in` decodes to to `out`. Several gzip members in a row
  // decode one after the other.
  core::Status Write(std::string_view in, std::string& out);
  // Fails when the stream stopped inside a member; no input at all is an
  // empty body.
  core::Status Finish() const;

 private:
  z_stream stream_{};
  bool inMember_ = false;
  bool broken_ = false;
};

}  // namespace httpclient
