// Feeds any bytes to the HTTP/1.1 session as one client's whole connection.
// The session must serve or refuse what it reads without crashing, and
// whatever it sends back must be HTTP/1.1 responses.
//
// The client writes and reads at once, so a session answering while the
// client still sends never waits on a full socket buffer; the client says it
// is done sending only when nothing else is left to do, so pipelined
// requests are all served; and the connection closes when the session ends,
// so the client's read ends with it. No input waits on a clock.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/http/server/h1_session.hpp"
#include "lib/http/server/session_fuzz_support.hpp"

namespace {

namespace net = boost::asio;

net::awaitable<void> serve(http::PlainStream& stream, http::SessionEnv& env) {
  co_await http::ServeHTTP1(stream, env);
  // The connection closes when its session ends, as the server's does.
  stream.close();
}

net::awaitable<void> send(net::ip::tcp::socket& client, const std::uint8_t* data, std::size_t size) {
  co_await net::async_write(client, net::buffer(data, size), net::as_tuple(net::use_awaitable));
}

net::awaitable<void> receive(net::ip::tcp::socket& client, std::string& received) {
  co_await net::async_read(client, net::dynamic_buffer(received), net::as_tuple(net::use_awaitable));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Handler handler = http::fuzzing::EchoingHandler();
  net::io_context ioc;
  http::fuzzing::FuzzSessionEnv env(handler);
  auto [serverSocket, client] = http::fuzzing::MakeSocketPair(ioc);
  http::PlainStream stream(std::move(serverSocket));

  std::string received;
  net::co_spawn(ioc, serve(stream, env.Get()), net::detached);
  net::co_spawn(ioc, send(client, data, size), net::detached);
  net::co_spawn(ioc, receive(client, received), net::detached);

  http::fuzzing::RunToCompletion(ioc, [&] {
    boost::system::error_code ignored;
    client.shutdown(net::socket_base::shutdown_send, ignored);
  });

  if (!received.empty() && !received.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "not an HTTP/1.1 response: %.80s\n", received.c_str());
    std::abort();
  }
  return 0;
}
