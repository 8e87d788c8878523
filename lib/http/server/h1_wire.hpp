#pragma once
// Writing HTTP/1.1 response heads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message/message.hpp"

namespace http {

// "OK" for 200; "status code 599" for statuses without a known text.
std::string StatusText(int status);

// Status line, fields and the blank line. Fields whose names are not tokens
// are left out and line breaks inside values become blanks, so a handler can
// never split the response.
std::string SerializeResponseHead(int status, const Headers& header,
                                  std::optional<std::uint64_t> contentLength);

// A whole plain-text answer the server gives by itself before closing the
// connection ("400 Bad Request", "431 Request Header Fields Too Large").
std::string ServerErrorResponse(int status);

}  // namespace http
