/*
 * Writes bytes with ::send on the stream's own descriptor, which lets the caller pass send flags.
 * SendAll loops over partial sends and suspends in WaitWritable when the kernel takes no more. The
 * deadline is one absolute time shared by all those waits, and the viewed bytes must stay valid
 * until SendAll finishes.
 */
#include "lib/http/server/socket_send.hpp"

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>

#include "lib/http/server/await_tuple.hpp"

namespace http {

namespace net = boost::asio;
using boost::system::error_code;

// As the stream's own operations do, the deadline cancels the wait: the
// timer's handler runs on the connection's thread like the caller, and
// touches the socket only while the wait is still pending.
net::awaitable<error_code> WaitWritable(boost::beast::tcp_stream& stream,
                                        std::chrono::steady_clock::time_point deadline) {
  struct Wait {
    bool pending = true;
    bool expired = false;
  };
  auto& socket = stream.socket();
  // Shared with the timer's handler, which can still run after this coroutine has returned.
  auto wait = std::make_shared<Wait>();
  net::steady_timer timer(stream.get_executor(), deadline);
  timer.async_wait([wait, &socket](const error_code& ec) {
    // A timer that fired just before cancel() still arrives without an error, so pending must be
    // checked too.
    if (ec || !wait->pending) return;
    wait->expired = true;
    socket.cancel();
  });
  auto [ec] = co_await socket.async_wait(net::socket_base::wait_write, kTuple);
  wait->pending = false;
  timer.cancel();
  // The cancelled wait reports an abort; callers get timed_out instead.
  if (wait->expired) co_return net::error::timed_out;
  co_return ec;
}

net::awaitable<error_code> SendAll(boost::beast::tcp_stream& stream, std::string_view bytes,
                                   int flags, std::chrono::steady_clock::time_point deadline) {
  const int fd = stream.socket().native_handle();
  while (!bytes.empty()) {
    const ssize_t sent =
        ::send(fd, bytes.data(), bytes.size(), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // If 4 of 10 bytes were taken, the next pass sends the remaining 6.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EAGAIN) {
      if (auto waited = co_await WaitWritable(stream, deadline)) co_return waited;
    } else if (sent == 0 || errno != EINTR) {
      co_return sent < 0 ? error_code(errno, boost::system::system_category())
                         : net::error::broken_pipe;
    }
  }
  co_return error_code();
}

error_code MakeNonBlocking(boost::beast::tcp_stream& stream) {
  error_code ec;
  auto& socket = stream.socket();
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  return ec;
}

}  // namespace http
