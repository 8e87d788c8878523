#pragma once
// Sends that write to a connection's socket themselves, past the stream's
// own write operations (spliced_send.hpp, sealed_send.hpp): non-blocking
// calls, and a wait under the write deadline only when the socket is full.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string_view>

namespace http {

// Waits until the socket takes bytes again; fails with timed_out when
// `deadline` passes first, or with the socket's error.
boost::asio::awaitable<boost::system::error_code> WaitWritable(
    boost::beast::tcp_stream& stream, std::chrono::steady_clock::time_point deadline);

// Sends all of `bytes` with send(2) `flags` (MSG_MORE when more follows at
// once), waiting as WaitWritable does whenever the socket is full.
boost::asio::awaitable<boost::system::error_code> SendAll(
    boost::beast::tcp_stream& stream, std::string_view bytes, int flags,
    std::chrono::steady_clock::time_point deadline);

// Sets the socket non-blocking unless the session's reads have already.
boost::system::error_code MakeNonBlocking(boost::beast::tcp_stream& stream);

}  // namespace http
