#pragma once
// The call of the handler chain for one request, shared by both protocol
// sessions: a fault inside the chain costs that request, never the
// connection's other requests or the process.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "lib/http/message/message.hpp"
#include "lib/http/server/server_options.hpp"

namespace http {

// Runs `handler`. An AbortHandler, or any other exception that escapes it,
// aborts `res` (the session then drops the connection or resets the stream);
// the latter is reported as "<protocol>: panic serving <remoteAddr>: <fault>".
boost::asio::awaitable<void> CallHandlerGuarded(const Handler& handler, Request& req, Response& res,
                                                const ServerOptions& options, std::string_view protocol,
                                                std::string_view remoteAddr);

}  // namespace http
