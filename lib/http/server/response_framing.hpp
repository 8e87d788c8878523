#pragma once
// The protocol-neutral last touches to a finished response, shared by the
// HTTP/1.1 and HTTP/2 sessions: the Date field, a sniffed Content-Type when
// the handler set none, the body length, and which statuses and methods carry
// no body at all.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/http/message/message.hpp"

namespace http {

struct ResponseFraming {
  int status = 200;
  bool sendBody = true;  // false for HEAD, 1xx, 204 and 304
  // The Content-Length to announce, when one is known.
  std::optional<std::uint64_t> contentLength;
};

// Completes `res`'s header for an answer to `method` and says how to frame
// it. Any Content-Length or Transfer-Encoding the handler set is taken out
// of the header: sessions announce `contentLength` in their own way.
ResponseFraming FinalizeResponse(std::string_view method, Response& res);

// Whether a status may carry a body at all.
bool BodyAllowedForStatus(int status);

}  // namespace http
