#pragma once
// The end of a connection that must not lose what it last sent: closing with
// unread bytes from the peer makes the kernel send a reset, which can destroy
// an error answer or a GOAWAY before the peer has read it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

namespace http {

// Each wait for more bytes to drop, and the wait for the peer's TLS
// close_notify, may take this long.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
// All the waits of one lingering close together.
inline constexpr auto kLingerLimit = std::chrono::seconds(5);

// Shuts the sending side, then reads into `scratch` and drops what the peer
// still sends until it pauses for kLingerTime, closes, or kLingerLimit passed.
boost::asio::awaitable<void> LingerAfterShutdown(boost::beast::tcp_stream& socket,
                                                 boost::asio::mutable_buffer scratch);

}  // namespace http
