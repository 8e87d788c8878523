#pragma once
// The request-identifier step: every request gets an identifier for its log
// entry, either the client's own "X-Request-Id" or "<prefix>-<counter>",
// where the prefix (host name, "/", ten random characters) is made once per
// process and the counter counts identifiers made.

#include <string>

#include "lib/http/message/message.hpp"

namespace http {

// Stores the identifier in req.id; nothing is sent back.
Middleware RequestID();

// The identifier of `req`, or empty text when it has none.
std::string GetRequestID(const Request& req);

// The process-wide prefix, made on first use.
const std::string& RequestIDPrefix();

// A new identifier: "%s-%06d" of the prefix and the increased counter.
std::string NextRequestID();

}  // namespace http
