#pragma once
// The service's one outgoing HTTP client: a process-wide DNS cache, a
// connection pool with fixed limits and a client over it (libcurl), and Get,
// which retries a failed request with exponential back-off.
//
// Get blocks its thread for up to 120 s per attempt: call it from
// core::FetchPool() (core::Offload), never from an I/O thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/httpclient/url.hpp"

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
  // chunk, a cut gzip stream) is never returned: Get fails instead.
  std::string body;
};

// GET `url` through the process-wide client, with up to five attempts.
// Only failures of the client count (bad URL, scheme other than http and
// https, DNS failure, refused connection, TLS failure, time-outs, too many
// redirects); any status code, 404 and 500 included, is a success. Each
// failed attempt writes "HTTP Request failed. attempt: N; failure: ...;
// waiting 50ms..." to the plain process log and waits 50, 100, 200, 400,
// 800 ms; the waits run even when `ctx` has ended, while every attempt after
// that fails at once with the context's error. After five failures the
// error is "HTTP request failed. gave up after 5 attempts.".
// A failure while the body arrives (the 120 s limit, a cut body) is returned
// at once, as the body would be read by then.
core::Result<Response> Get(const core::ContextPtr& ctx, const Url& url);
// Parses `uri` with Url::Parse first (a parse failure is a failed attempt).
core::Result<Response> Get(const core::ContextPtr& ctx, std::string_view uri);

}  // namespace httpclient
