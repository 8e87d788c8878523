#pragma once
// The HTTP/1.1 session: reads requests one after the other (pipelined ones
// are answered in order), runs the handler chain for each and writes its
// buffered response with Content-Length framing, keeping the connection
// alive as the client asks.

#include <boost/asio/awaitable.hpp>

#include "lib/http/server/session.hpp"

namespace http {

boost::asio::awaitable<void> ServeHTTP1(PlainStream& stream, SessionEnv& env);
boost::asio::awaitable<void> ServeHTTP1(TlsStream& stream, SessionEnv& env);

}  // namespace http
