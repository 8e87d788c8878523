#include "lib/http/server/spliced_send.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>

#include "lib/core/file_descriptor.hpp"
#include "lib/core/sigpipe_guard.hpp"
#include "lib/http/server/await_tuple.hpp"
#include "lib/http/server/socket_send.hpp"
#include "lib/http/server/spares.hpp"

namespace http {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The most an unprivileged process may ask for by default
// (/proc/sys/fs/pipe-max-size): a 1 MiB body goes in one splice. A pipe
// refused the size keeps the default 64 KiB and works all the same.
constexpr int kPipeBytes = 1 << 20;
// A pipe is held only while a body is on its way, then kept for the next
// send on the thread; beyond this many spare ones it is closed. Idle
// connections hold none: each costs two descriptors and part of the user's
// allowance of pipe pages.
constexpr std::size_t kSparePipesPerThread = 8;

struct Pipe {
  core::FileDescriptor read;
  core::FileDescriptor write;
};

thread_local Spares<Pipe, kSparePipesPerThread> sparePipes;

std::optional<Pipe> takePipe() {
  if (std::optional<Pipe> spare = sparePipes.Take()) return spare;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Pipe pipe{core::FileDescriptor(ends[0]), core::FileDescriptor(ends[1])};
  ::fcntl(pipe.write.Get(), F_SETPIPE_SZ, kPipeBytes);
  return pipe;
}

error_code lastError() { return {errno, boost::system::system_category()}; }

// splice(2) of `length` bytes from the pipe to `socket`.
ssize_t spliceToSocket(const Pipe& pipe, int socket, std::size_t length, unsigned flags) {
  return core::WriteWithoutSigpipe(
      [&] { return ::splice(pipe.read.Get(), nullptr, socket, nullptr, length, flags); });
}

net::awaitable<error_code> sendThrough(const Pipe& pipe, boost::beast::tcp_stream& stream, std::string_view head,
                                       std::string_view body, Clock::time_point deadline) {
  // splice(2) honours the socket's own blocking mode only.
  if (auto ec = MakeNonBlocking(stream)) co_return ec;
  const int fd = stream.socket().native_handle();
  // The head waits in the socket for the body's first pages (MSG_MORE), so
  // both leave in one segment.
  if (auto ec = co_await SendAll(stream, head, MSG_MORE, deadline)) co_return ec;

  std::size_t inPipe = 0;
  while (!body.empty() || inPipe > 0) {
    if (inPipe == 0) {
      iovec piece{const_cast<char*>(body.data()), body.size()};
      const ssize_t given = ::vmsplice(pipe.write.Get(), &piece, 1, SPLICE_F_NONBLOCK);
      if (given <= 0) co_return given < 0 ? lastError() : error_code(net::error::broken_pipe);
      body.remove_prefix(static_cast<std::size_t>(given));
      inPipe = static_cast<std::size_t>(given);
    }
    const unsigned flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE | (body.empty() ? 0 : SPLICE_F_MORE);
    const ssize_t moved = spliceToSocket(pipe, fd, inPipe, flags);
    if (moved > 0) {
      inPipe -= static_cast<std::size_t>(moved);
    } else if (moved < 0 && errno == EAGAIN) {
      if (auto waited = co_await WaitWritable(stream, deadline)) co_return waited;
    } else if (moved == 0 || errno != EINTR) {
      co_return moved < 0 ? lastError() : error_code(net::error::broken_pipe);
    }
  }
  co_return error_code();
}

}  // namespace

net::awaitable<error_code> SendSpliced(boost::beast::tcp_stream& stream, std::string_view head,
                                       std::string_view body, Clock::time_point deadline) {
  std::optional<Pipe> pipe = takePipe();
  if (!pipe) {
    stream.expires_at(deadline);
    const std::array buffers{net::buffer(head), net::buffer(body)};
    auto [ec, n] = co_await net::async_write(stream, buffers, kTuple);
    co_return ec;
  }
  const error_code ec = co_await sendThrough(*pipe, stream, head, body, deadline);
  // After a failure the pipe may still hold this body's pages: it is closed.
  if (!ec) sparePipes.Keep(std::move(*pipe));
  co_return ec;
}

}  // namespace http
