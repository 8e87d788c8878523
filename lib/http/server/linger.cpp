/*
 * Drains a half-closed connection: once the sending side is shut, it reads and drops bytes until a
 * read fails, be it by timeout, end of stream or another error.
 */
#include "lib/http/server/linger.hpp"

#include <algorithm>

#include "lib/http/server/await_tuple.hpp"

namespace http {

boost::asio::awaitable<void> LingerAfterShutdown(boost::beast::tcp_stream& socket,
                                                 boost::asio::mutable_buffer scratch) {
  using Clock = std::chrono::steady_clock;
  boost::system::error_code ignored;
  socket.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  const auto giveUp = Clock::now() + kLingerLimit;
  for (;;) {
    // Renewed for each read but capped by giveUp: 4.8 s in, the next wait gets 200 ms, not 500.
    socket.expires_at(std::min(giveUp, Clock::now() + kLingerTime));
    auto [ec, n] = co_await socket.async_read_some(scratch, kTuple);
    if (ec) break;
  }
}

}  // namespace http
