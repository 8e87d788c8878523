#include "lib/http/server/file_send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "lib/core/sigpipe_guard.hpp"
#include "lib/http/server/socket_send.hpp"

namespace http {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// One call moves at most this much, so a fast reader cannot keep the
// connection's thread in one call for long.
constexpr std::size_t kMaxBytesPerCall = 4 << 20;

}  // namespace

net::awaitable<error_code> SendFromFile(boost::beast::tcp_stream& stream, std::string_view head,
                                        BodySource::FileStretch stretch, std::uint64_t length,
                                        std::chrono::steady_clock::time_point deadline) {
  // sendfile(2) honours the socket's own blocking mode only.
  if (auto ec = MakeNonBlocking(stream)) co_return ec;
  const int socket = stream.socket().native_handle();
  // The head waits in the socket for the body's first pages (MSG_MORE), so
  // both leave in one segment.
  if (auto ec = co_await SendAll(stream, head, length > 0 ? MSG_MORE : 0, deadline)) co_return ec;

  auto offset = static_cast<off_t>(stretch.offset);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxBytesPerCall));
    const ssize_t sent =
        core::WriteWithoutSigpipe([&] { return ::sendfile(socket, stretch.fd, &offset, want); });
    if (sent > 0) {
      length -= static_cast<std::uint64_t>(sent);
    } else if (sent < 0 && errno == EAGAIN) {
      if (auto waited = co_await WaitWritable(stream, deadline)) co_return waited;
    } else if (sent == 0) {
      // The file is shorter than the body it was to hold.
      co_return net::error::eof;
    } else if (errno != EINTR) {
      co_return error_code(errno, boost::system::system_category());
    }
  }
  co_return error_code();
}

}  // namespace http
