#pragma once
// Opening the listening socket before the server runs, so that a bind error
// is reported at start and the chosen port is known before serving.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "lib/core/error.hpp"

namespace http {

// Listens on `address`, "host:port": "127.0.0.1:41214", "[::1]:0",
// "localhost:41214" (the first address of the name, IPv4 first) or ":41214"
// (every interface). Port 0 lets the system choose. Errors read like
// "listen tcp 127.0.0.1:80: bind: Permission denied".
core::Result<boost::asio::ip::tcp::acceptor> Listen(const boost::asio::any_io_executor& executor,
                                                    std::string_view address);

// "127.0.0.1:41214" or "[::1]:41214".
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace http
