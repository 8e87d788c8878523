/*
 * Carries one client connection from dial to close on a single socket, which a TLS stream wraps by
 * reference once a handshake starts. Dial has to finish before Handshake, and Handshake before the
 * first read or write, because the presence of tls_ alone decides which path the bytes take. While
 * the connection is idle, a wait on the same socket notices the server closing or speaking, and
 * the counter watch_ tells the current wait from a stale one.
 */
#include "lib/httpclient/connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/httpclient/public_address.hpp"

namespace httpclient {

namespace asio = boost::asio;
using boost::system::error_code;

Connection::Connection(const asio::any_io_executor& executor, std::string key)
    : key_(std::move(key)), tcp_(executor) {}

asio::awaitable<core::Status> Connection::Dial(const Addresses& addresses, std::uint16_t port,
                                               Clock::time_point deadline) {
  Dialer dialer(tcp_.get_executor(), addresses, port, deadline);
  // Cancel reaches the dial through this pointer to a local object, so it is cleared as soon as
  // the dial ends.
  dialing_ = &dialer;
  auto dialed = co_await dialer.Dial();
  dialing_ = nullptr;
  if (!dialed) co_return std::unexpected(dialed.error());
  tcp_ = std::move(*dialed);
  error_code ignored;
  tcp_.set_option(Tcp::no_delay(true), ignored);
  tcp_.set_option(asio::socket_base::keep_alive(true), ignored);
  co_return core::Status{};
}

asio::awaitable<core::Status> Connection::Handshake(asio::ssl::context& tls,
                                                    const std::string& host) {
  // The stream refers to tcp_ instead of owning it, so Cancel, Close and the idle watch act on
  // tcp_ with or without TLS.
  tls_ = std::make_unique<asio::ssl::stream<Tcp::socket&>>(tcp_, tls);
  // A name goes in the handshake (SNI); an address may not.
  if (!IsIpAddress(host)) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
  // Without verify_peer a client handshake would go on with an unverified certificate; the
  // callback also ties the certificate to `host`.
  tls_->set_verify_mode(asio::ssl::verify_peer);
  tls_->set_verify_callback(asio::ssl::host_name_verification(host));
  error_code ec;
  co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::Fail("tls: " + ec.message());
  co_return core::Status{};
}

asio::awaitable<std::size_t> Connection::ReadSome(asio::mutable_buffer into, error_code& ec) {
  return tls_ ? tls_->async_read_some(into, asio::redirect_error(asio::use_awaitable, ec))
              : tcp_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
}

// async_write goes on until all the bytes are sent or an error stops it, so the memory behind
// `bytes` must last until then.
asio::awaitable<void> Connection::Write(asio::const_buffer bytes, error_code& ec) {
  if (tls_) {
    co_await asio::async_write(*tls_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(tcp_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::size_t Connection::ReadNow(asio::mutable_buffer into, error_code& ec) {
  // Asynchronous operations work on a non-blocking socket all the same;
  // only synchronous ones, this one, return would_block instead of waiting.
  if (!tcp_.non_blocking()) tcp_.non_blocking(true, ec);
  if (ec) return 0;
  return tcp_.read_some(into, ec);
}

asio::awaitable<void> Connection::WaitReadable(error_code& ec) {
  co_await tcp_.async_wait(Tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

bool Connection::HasUnreadBytes() {
  if (tls_) return ::SSL_pending(tls_->native_handle()) > 0;
  error_code ec;
  return tcp_.available(ec) > 0;
}

// Leaves watch_ as it is: an idle watch ended from here is silenced by its operation_aborted test.
void Connection::Cancel() {
  if (dialing_ != nullptr) dialing_->Cancel();
  error_code ignored;
  tcp_.cancel(ignored);
}

void Connection::Close() {
  ++watch_;
  error_code ignored;
  tcp_.close(ignored);
}

void Connection::WatchWhileIdle(std::function<void()> dropped) {
  const std::uint64_t watch = ++watch_;
  tcp_.async_wait(Tcp::socket::wait_read,
                  [self = shared_from_this(), watch, dropped = std::move(dropped)](error_code ec) {
                    // Cancelling cannot recall a handler already queued with success, but the
                    // number catches it: watch 1 finds watch_ at 2 after StopWatching and returns.
                    if (watch != self->watch_ || ec == asio::error::operation_aborted) return;
                    dropped();
                  });
}

void Connection::StopWatching() {
  ++watch_;
  error_code ignored;
  tcp_.cancel(ignored);
}

}  // namespace httpclient
