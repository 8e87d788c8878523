#pragma once
// Sends over TLS with many records per socket write. The stream's own write
// seals one record at a time into a small buffer it shares with OpenSSL,
// copies it out and writes it to the socket as an operation of its own:
// 64 socket writes, 64 wake-ups of the reader and two copies of every byte
// for a 1 MiB body. Here OpenSSL seals straight into a larger buffer that
// goes to the socket in one write (sealed bytes are a copy of their own:
// the pages sent are never the caller's, whatever becomes of them).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <span>

#include "lib/http/server/session.hpp"

namespace http {

// Seals and sends `buffers`, in order, as application data. Only while no
// other write is in progress on `stream`. Fails on an error of TLS or of
// the socket, or when `deadline` passes while the socket is full.
boost::asio::awaitable<boost::system::error_code> SendSealed(
    TlsStream& stream, std::span<const boost::asio::const_buffer> buffers,
    std::chrono::steady_clock::time_point deadline);

}  // namespace http
