#pragma once
// HTTP/2 over TLS ("h2" through ALPN): an nghttp2 server session on the
// connection's TLS stream that serves the same Handler as the HTTP/1.1
// session. Each stream's handler runs as a coroutine of its own on the
// connection's I/O thread, so a slow stream never holds up the others; response
// bodies leave through nghttp2's flow control without a copy per frame.
//
//   http::Server server(handler);
//   http::EnableHttp2(server);         // before ServeTLS
//   server.ServeTLS(std::move(listener), tls);
//
// Limits: 250 concurrent streams, the server's header-size bound as
// SETTINGS_MAX_HEADER_LIST_SIZE (431 beyond it), its body bound (413), the
// connection's flow-control window sized to the bodies one connection may
// hold (given back as handlers finish), the server's budget for all bodies
// (503 beyond it), the idle, read-header, read and write time-outs of
// ServerOptions, and a cap on handlers still running for streams the client
// has reset.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "lib/http/server/server.hpp"
#include "lib/http/server/session.hpp"

namespace http {

inline constexpr std::uint32_t kH2MaxConcurrentStreams = 250;

// Offers "h2" ahead of "http/1.1" in the server's TLS handshakes and serves
// the connections that choose it. Plain serving stays HTTP/1.1.
void EnableHttp2(Server& server);

// Serves one connection that negotiated "h2", until the peer leaves, a
// time-out passes, a protocol error ends it (GOAWAY) or the server drains.
boost::asio::awaitable<void> ServeHTTP2(TlsStream& stream, SessionEnv& env);

}  // namespace http
