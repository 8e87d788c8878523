#pragma once
// Builds the caller's view of a response head from its lines, with the
// framing rules of an HTTP/1.1 client:
// what closes the connection, what counts as the body's length, which
// fields describe framing and leave the header map.

#include <string_view>

#include "lib/core/error.hpp"
#include "lib/httpclient/client.hpp"

namespace httpclient {

class ResponseHead {
 public:
  // One line of the head, line ending included or not: a
  // status line, a field, the empty line that ends a head, or (after the
  // body of a chunked response) a trailer field. An informational (1xx)
  // head is forgotten when the next status line starts.
  core::Status Feed(std::string_view line);

  // The final (non-1xx) head has been read up to its empty line.
  bool Complete() const { return complete_; }
  int StatusCode() const { return response_.statusCode; }

  // The response without its body: framing fields resolved and removed, the
  // close flag and the length set. `gzipOffered` is whether the request
  // offered gzip; a gzip body with a length other than 0 is then marked
  // `uncompressed` and loses "Content-Encoding" and "Content-Length".
  core::Result<Response> Build(bool gzipOffered) const;
  // The trailer fields of a chunked body that arrived after the final head.
  const Header& Trailer() const { return response_.trailer; }

 private:
  core::Status feedStatusLine(std::string_view line);
  core::Status feedField(std::string_view line, Header& into);

  Response response_;
  bool complete_ = false;
  bool sawStatus_ = false;
  std::string lastName_;  // for obsolete line folding
};

}  // namespace httpclient
