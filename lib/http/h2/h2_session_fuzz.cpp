// Feeds any bytes, after the client preface, to the HTTP/2 session as one
// client's whole connection over TLS. The session must serve, refuse or end
// the connection without crashing, whatever the frames say.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/http/h2/h2_session.hpp"
#include "lib/http/h2/h2_test_support.hpp"
#include "lib/http/server/session_fuzz_support.hpp"
#include "lib/http/server/tls.hpp"

namespace {

namespace net = boost::asio;

// The fixed 24 bytes an HTTP/2 client must send first. Sending them ahead of the input spares the
// fuzzer from finding them, so its bytes are read as frames.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::shared_ptr<net::ssl::context> serverContext() {
  const auto& pair = http::testing::ThrowawayKeyPair();
  auto tls = http::NewTLSContext(pair.cert, pair.key);
  if (!tls) std::abort();
  return *tls;
}

// The throwaway certificate has no issuer to check, so verification is off. No ALPN is offered
// either: serve enters the HTTP/2 session without looking at the negotiated protocol.
net::ssl::context clientContext() {
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  return ctx;
}

// Errors come back as values through as_tuple, so a failed handshake skips the session but still
// reaches the close, which ends the client's read in talk.
net::awaitable<void> serve(http::TlsStream& stream, http::SessionEnv& env) {
  auto tuple = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, tuple);
  if (!ec) co_await http::ServeHTTP2(stream, env);
  // The connection closes when its session ends, as the server's does.
  boost::beast::get_lowest_layer(stream).close();
}

// Takes the bytes by value so that the coroutine frame owns them while the write is suspended.
net::awaitable<void> talk(http::TlsStream& stream, std::string bytes) {
  auto tuple = net::as_tuple(net::use_awaitable);
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client, tuple);
  if (hec) co_return;
  // The result is dropped because the server may end the connection mid-write; its remaining
  // output is still read below.
  co_await net::async_write(stream, net::buffer(bytes), tuple);
  std::array<char, 16 * 1024> discard;
  for (;;) {
    // Reading on, though nothing is checked, keeps the server's writes from stalling on a full
    // socket buffer.
    auto [rec, rn] = co_await stream.async_read_some(net::buffer(discard), tuple);
    if (!rec) continue;
    // The server closed its side properly: answer in kind, then leave.
    if (rec == net::error::eof) {
      co_await stream.async_shutdown(tuple);
    }
    break;
  }
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(stream).socket().shutdown(net::socket_base::shutdown_send, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Handler handler = http::fuzzing::EchoingHandler();
  static const auto serverTls = serverContext();
  static auto clientTls = clientContext();

  // Each input gets its own io_context and connection, while the handler and TLS contexts are
  // reused. The coroutines hold references to env, server and client, so these must outlive the
  // run.
  net::io_context ioc;
  http::fuzzing::FuzzSessionEnv env(handler);
  env.Get().tls = true;
  auto [serverSocket, clientSocket] = http::fuzzing::MakeSocketPair(ioc);
  http::TlsStream server(std::move(serverSocket), *serverTls);
  http::TlsStream client(std::move(clientSocket), clientTls);

  // An empty input still sends the 24-byte preface; 9 bytes of input make 33.
  std::string bytes(kClientPreface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  net::co_spawn(ioc, serve(server, env.Get()), net::detached);
  net::co_spawn(ioc, talk(client, std::move(bytes)), net::detached);

  http::fuzzing::RunToCompletion(ioc, [&] {
    boost::system::error_code ignored;
    // Ending the client's sending side gives the server an end of input. The error is ignored
    // since talk may have done this already.
    boost::beast::get_lowest_layer(client).socket().shutdown(net::socket_base::shutdown_send, ignored);
  });
  return 0;
}
