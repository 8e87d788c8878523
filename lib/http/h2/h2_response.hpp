#pragma once
// The header block of an HTTP/2 response: the finished response's fields
// (after FinalizeResponse) in the form HTTP/2 requires. Names are lower
// case, fields that only mean something to one HTTP/1.1 connection are left
// out (a client must treat a response carrying them as malformed), and
// values never hold line breaks, as over HTTP/1.1.

#include <string>
#include <utility>
#include <vector>

#include "lib/http/message/message.hpp"
#include "lib/http/server/response_framing.hpp"

namespace http {

using H2Field = std::pair<std::string, std::string>;

// ":status" first, then the handler's fields, then "content-length" when the
// framing knows the length and the status allows a body.
std::vector<H2Field> H2ResponseFields(const ResponseFraming& framing, const Headers& header);

// The server's own plain-text answer ("413 Request Entity Too Large") for a
// request it refuses before any handler runs.
void WriteServerError(Response& res, int status);

}  // namespace http
