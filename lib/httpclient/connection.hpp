#pragma once
// One connection to an upstream server, over TCP or over TLS on TCP. Used
// by the transport's thread alone; every wait ends early with
// operation_aborted when Cancel is called, which is how the transport's
// time-outs and cancellations reach it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/core/error.hpp"
#include "lib/httpclient/dialer.hpp"
#include "lib/httpclient/dns_cache.hpp"

namespace httpclient {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;

  Connection(const boost::asio::any_io_executor& executor, std::string key);

  // Which server the connection leads to ("https://host:443"): only a
  // request to the same may reuse it.
  const std::string& Key() const { return key_; }

  // Dials `addresses` (dialer.hpp) with the request's `deadline`.
  boost::asio::awaitable<core::Status> Dial(const Addresses& addresses, std::uint16_t port,
                                            Clock::time_point deadline);
  // Over the dialed connection, a TLS handshake that verifies the server's
  // certificate for `host` against the context's trust store ("tls: ...").
  boost::asio::awaitable<core::Status> Handshake(boost::asio::ssl::context& tls,
                                                 const std::string& host);
  boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer into,
                                               boost::system::error_code& ec);
  boost::asio::awaitable<void> Write(boost::asio::const_buffer bytes,
                                     boost::system::error_code& ec);
  // A plain connection may be read without waiting: ReadNow takes what has
  // arrived (would_block when nothing has), and WaitReadable waits, after a
  // ReadNow found nothing, for more; a buffer is then held only while there
  // are bytes to fill it (the transport's shared room). Over TLS, where
  // bytes that have arrived may not yet be readable ones, only ReadSome.
  bool ReadsWithoutWaiting() const { return tls_ == nullptr; }
  std::size_t ReadNow(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  boost::asio::awaitable<void> WaitReadable(boost::system::error_code& ec);
  // Whether bytes the server sent have arrived and not been read: after a
  // whole answer, a server that sent more cannot be trusted with another
  // request on this connection. Over TLS only application bytes count, never
  // a session ticket that a server may send at any time.
  bool HasUnreadBytes();
  // Ends the read, write or dial in progress.
  void Cancel();
  void Close();

  // While the connection is idle: `dropped` runs once when the server
  // closes it or sends anything unasked, either of which makes it unusable.
  void WatchWhileIdle(std::function<void()> dropped);
  void StopWatching();

  // Whether it is ready for a request (dialed, and its handshake done over
  // TLS), and whether it carried a request before the one it carries now.
  bool connected = false;
  bool reused = false;
  Clock::time_point idleSince;

 private:
  std::string key_;
  Tcp::socket tcp_;
  std::unique_ptr<boost::asio::ssl::stream<Tcp::socket&>> tls_;
  Dialer* dialing_ = nullptr;  // while Dial runs
  // Bumped when a watch starts or stops, so that a stale watch's end does nothing.
  std::uint64_t watch_ = 0;
};

}  // namespace httpclient
