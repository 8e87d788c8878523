#pragma once
// One upstream response as the client hands it over.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace httpclient {

// Header fields by canonical name ("Content-Type"), values in arrival order.
using Header = std::map<std::string, std::vector<std::string>>;

// One upstream response, body included.
struct Response {
  int statusCode = 0;
  std::string reason;  // reason phrase as received; may be empty
  int protoMajor = 1;
  int protoMinor = 1;

  // The response's fields with the framing taken out: "Transfer-Encoding" is
  // never here (see `chunked`); a chunked body has neither "Content-Length"
  // nor "Trailer" here (see `trailerNames`); an HTTP/1.1 "Connection: close"
  // is carried by `close` instead. When the client decoded a gzip body,
  // "Content-Encoding" and "Content-Length" are gone too.
  Header header;

  // The server asked to close the connection ("Connection: close", or an
  // HTTP/1.0 answer without keep-alive), or its body ran until it closed
  // the connection (neither a length nor chunking).
  bool close = false;
  // The body came with "Transfer-Encoding: chunked".
  bool chunked = false;
  // Canonical names of the "Trailer" field of a chunked body, sorted.
  std::vector<std::string> trailerNames;
  // The trailer fields that arrived after the last chunk.
  Header trailer;
  // The body length the server gave, when it gave one that still describes
  // `body` (absent for chunked and for gzip-decoded bodies).
  std::optional<std::int64_t> contentLength;
  // The client decoded a gzip body.
  bool uncompressed = false;

  // Exactly the bytes of the body after transfer and gzip decoding. A body
  // that ended early (closed before its length, chunked without the last
  // chunk, a cut gzip stream) is never returned: Get fails instead. Empty
  // when the body went to a BodySink instead.
  std::string body;
};

}  // namespace httpclient
