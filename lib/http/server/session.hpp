#pragma once
// What a protocol session gets from the connection that carries it. The
// connection owns the socket and the TLS handshake and picks the session by
// the protocol that ALPN negotiated ("http/1.1" or none: the HTTP/1.1
// session; any protocol added with Server::AddTlsProtocol, such as "h2": its
// own session). A session serves requests until the peer leaves, a time-out
// passes or the server drains; everything protocol-neutral (framing of the
// finished response, content sniffing, the Date field) lives outside it, in
// response_framing.hpp and request_target.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <string>

#include "lib/core/context.hpp"
#include "lib/http/message/body_budget.hpp"
#include "lib/http/message/message.hpp"
#include "lib/http/server/server_options.hpp"

namespace http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct SessionEnv {
  const Handler& handler;
  const ServerOptions& options;
  std::string remoteAddr;  // "127.0.0.1:50312", "[::1]:50312"
  bool tls = false;
  // Ends when the connection closes (the server was closed or the session
  // ended); request contexts derive from it.
  core::ContextPtr ctx;
  // Ends when the server begins a graceful shutdown: finish the requests in
  // hand, then close (an HTTP/2 session sends GOAWAY).
  core::ContextPtr draining;
  // Called on the connection's executor: true while the session waits for a
  // new request, so that a graceful shutdown may close it at once.
  std::function<void(bool)> setIdle;
  // The server's budget for request bodies held in memory.
  BodyBudget& bodies;

  void LogError(std::string_view text) const;
};

// A session for a protocol negotiated through ALPN.
using TlsSessionFn = std::function<boost::asio::awaitable<void>(TlsStream&, SessionEnv&)>;

}  // namespace http
