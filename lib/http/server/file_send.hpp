#pragma once
// Sends a response whose body lies in an open file (BodySource::Stretch)
// over a plain connection with sendfile(2): the kernel hands the file's
// pages to the socket, and the body never passes through this process's
// memory, so a large body costs the sender neither a buffer nor a copy.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/http/message/message.hpp"

namespace http {

// Sends `head`, then `length` bytes of `stretch`. Fails on a socket error,
// when the file ends before `length` bytes (the response is then cut short:
// the caller closes the connection), or when `deadline` passes while the
// socket is full.
boost::asio::awaitable<boost::system::error_code> SendFromFile(
    boost::beast::tcp_stream& stream, std::string_view head, BodySource::FileStretch stretch,
    std::uint64_t length, std::chrono::steady_clock::time_point deadline);

}  // namespace http
