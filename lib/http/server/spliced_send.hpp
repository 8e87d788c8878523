#pragma once
// Sends a response whose body lies in a mapping of its own (BodyChunk::
// mapped) over a plain connection without copying the body: its pages go
// into a pipe by reference (vmsplice) and from the pipe to the socket
// (splice), so the kernel's copy into the socket buffer, the largest cost of
// a large hit, is skipped. Safe only for such pages: the socket may still
// hold them after the response is done, and they must not change meanwhile.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string_view>

namespace http {

// Sends `head`, then `body`; copies both as any write does when no pipe can
// be had. Fails on a socket error or when `deadline` passes while the
// socket is full.
boost::asio::awaitable<boost::system::error_code> SendSpliced(boost::beast::tcp_stream& stream,
                                                              std::string_view head, std::string_view body,
                                                              std::chrono::steady_clock::time_point deadline);

}  // namespace http
