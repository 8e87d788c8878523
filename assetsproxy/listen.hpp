#pragma once
// Opens the TCP listener for a "host:port" address the way launchers expect:
// an empty host listens on every interface (IPv6 and IPv4), a name is
// resolved, port 0 lets the system choose.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "lib/core/error.hpp"

namespace assetsproxy {

core::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io,
                                                    const std::string& address);

// "127.0.0.1:41214", "[::1]:41214": the usual text of a socket address.
std::string AddressText(const boost::asio::ip::tcp::endpoint& endpoint);

// The host part of "host:port" without brackets.
std::string HostOf(const std::string& address);

}  // namespace assetsproxy
