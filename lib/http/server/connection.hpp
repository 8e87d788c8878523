#pragma once
// One accepted connection: the TLS handshake when serving TLS, the choice of
// the protocol session by ALPN, and closing the socket when the server closes
// or drains while the session is idle. Nothing here knows a protocol.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/server/session.hpp"

namespace http {

struct ConnectionSettings {
  const Handler* handler = nullptr;
  const ServerOptions* options = nullptr;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
  // Sessions of the protocols added for ALPN, by protocol name.
  const std::vector<std::pair<std::string, TlsSessionFn>>* protocols = nullptr;
  core::ContextPtr closed;    // ends when the server closes
  core::ContextPtr draining;  // ends when the server shuts down gracefully
  BodyBudget* bodies = nullptr;
};

// Serves `socket` until it closes, on the socket's own executor, which must
// run one handler at a time (a context run by one thread, or a strand): the
// connection's parts take no lock against each other.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const ConnectionSettings& settings);

}  // namespace http
