#include "lib/http/server/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <thread>

#include "lib/core/pools.hpp"
#include "lib/http/server/accept_error.hpp"
#include "lib/http/server/error_log.hpp"

namespace http {
namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  const auto* preferred = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  int result = SSL_select_next_proto(
      &selected, outlen, reinterpret_cast<const unsigned char*>(preferred->data()),
      static_cast<unsigned int>(preferred->size()), in, inlen);
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;  // go on without ALPN
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void appendWire(std::string& wire, std::string_view protocol) {
  wire.push_back(static_cast<char>(protocol.size()));
  wire.append(protocol);
}

}  // namespace

const core::Error& ErrServerClosed() {
  static const core::Error err("http: Server closed");
  return err;
}

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      bodies_(options_.maxBufferedBodyBytes),
      slotFreed_(ioc_) {
  settings_.handler = &handler_;
  settings_.bodies = &bodies_;
  settings_.options = &options_;
  settings_.protocols = &protocols_;
  settings_.closed = core::Context::WithCancel(core::Context::Background());
  settings_.draining = core::Context::WithCancel(core::Context::Background());
}

// Only a failed allocation, posting the acceptor's close, can throw here;
// the process ends then, which is sound for a server that cannot close.
// NOLINTNEXTLINE(bugprone-exception-escape)
Server::~Server() { Close(); }

void Server::AddTlsProtocol(std::string alpn, TlsSessionFn session) {
  protocols_.emplace_back(std::move(alpn), std::move(session));
}

core::Error Server::Serve(Tcp::acceptor listener) { return serve(std::move(listener), nullptr); }

core::Error Server::ServeTLS(Tcp::acceptor listener, std::shared_ptr<net::ssl::context> tls) {
  if (!tls) return core::Error("http: ServeTLS without a TLS context");
  return serve(std::move(listener), std::move(tls));
}

core::Error Server::serve(Tcp::acceptor listener, std::shared_ptr<net::ssl::context> tls) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrServerClosed();
    if (serving_) return core::Error("http: Serve called twice");
    serving_ = true;

    boost::system::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (ec) return core::Error("http: listener: " + ec.message());
    auto fd = listener.release(ec);
    if (ec) return core::Error("http: listener: " + ec.message());
    acceptor_.emplace(ioc_);
    acceptor_->assign(local.protocol(), fd, ec);
    if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return core::Error("http: listener: " + ec.message());

    std::size_t threads = options_.threads ? options_.threads : core::UsableCpus();
    for (std::size_t i = 1; i < threads; ++i) {
      moreContexts_.push_back(std::make_unique<net::io_context>(1));
      keepRunning_.push_back(net::make_work_guard(*moreContexts_.back()));
    }
  }

  if (tls) {
    alpnWire_.clear();
    for (const auto& [name, session] : protocols_) appendWire(alpnWire_, name);
    appendWire(alpnWire_, "http/1.1");
    SSL_CTX_set_alpn_select_cb(tls->native_handle(), selectProtocol, &alpnWire_);
    tls_ = std::move(tls);
    settings_.tls = tls_.get();
  }

  net::co_spawn(ioc_, acceptLoop(), net::detached);

  std::vector<std::thread> pool;
  for (auto& context : moreContexts_) pool.emplace_back([this, &context] { runIo(*context); });
  runIo(ioc_);
  for (auto& t : pool) t.join();
  return failure_ ? *failure_ : ErrServerClosed();
}

net::awaitable<void> Server::acceptLoop() {
  struct StopKeepingRunning {
    Server& server;
    ~StopKeepingRunning() { server.keepRunning_.clear(); }
  } stopKeepingRunning{*this};
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    // At the cap, new connections wait in the listen queue until one ends.
    while (!closed_ && connectionCount() >= options_.maxConnections) {
      slotFreed_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await slotFreed_.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (closed_) co_return;
    net::io_context& context = nextContext_ == 0 ? ioc_ : *moreContexts_[nextContext_ - 1];
    nextContext_ = (nextContext_ + 1) % (moreContexts_.size() + 1);
    net::any_io_executor connectionExecutor = context.get_executor();
    auto [ec, socket] =
        co_await acceptor_->async_accept(connectionExecutor, net::as_tuple(net::use_awaitable));
    if (closed_) co_return;
    if (ec) {
      switch (ClassifyAcceptError(ec)) {
        case AcceptErrorAction::kNextConnection:
          ReportServerError(options_, fmt::format("http: Accept error: {}", ec.message()));
          continue;
        case AcceptErrorAction::kBackOff: {
          ReportServerError(options_, fmt::format("http: Accept error: {}; retrying in {}ms",
                                                  ec.message(), backoff.count()));
          net::steady_timer timer(ioc_, backoff);
          co_await timer.async_wait(net::as_tuple(net::use_awaitable));
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        case AcceptErrorAction::kStop:
          failure_ = core::Error("accept: " + ec.message());
          settings_.closed->Cancel();
          co_return;
      }
    }
    backoff = std::chrono::milliseconds(5);
    // Responses leave as whole messages: waiting to coalesce small writes
    // only adds latency (the 40 ms of delayed ACKs).
    boost::system::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    {
      std::lock_guard lock(mu_);
      ++activeConnections_;
    }
    net::co_spawn(connectionExecutor, countedConnection(std::move(socket)),
                  [this](std::exception_ptr fault) {
                    if (fault) {
                      try {
                        std::rethrow_exception(fault);
                      } catch (const std::exception& e) {
                        ReportServerError(options_,
                                          fmt::format("http: connection failed: {}", e.what()));
                      } catch (...) {
                      }
                    }
                  });
  }
}

// The count drops when the connection's frame goes, whichever way it goes:
// a frame destroyed by a fault inside an I/O operation never completes.
net::awaitable<void> Server::countedConnection(net::ip::tcp::socket socket) {
  struct Counted {
    Server* server;
    // Only a failed allocation, posting the wake-up of the accept loop, can
    // throw; the process ends then rather than lose count of a connection.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Counted() { server->connectionEnded(); }
  } counted{this};
  co_await ServeConnection(std::move(socket), settings_);
}

// An exception thrown inside an I/O operation (the HTTP parser refuses a
// field value beyond 64 KiB by throwing) leaves run() and would end the
// thread, and with it the process. The operation's connection is dropped
// with its frame; every other connection is served on.
void Server::runIo(net::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      ReportServerError(options_, fmt::format("http: connection dropped: {}", e.what()));
    } catch (...) {
      ReportServerError(options_, "http: connection dropped after an unknown fault");
    }
  }
}

void Server::connectionEnded() {
  {
    std::lock_guard lock(mu_);
    --activeConnections_;
    idleCv_.notify_all();
  }
  // A closed server accepts no more; its I/O context may be going away.
  if (!closed_) net::post(ioc_, [this] { slotFreed_.cancel(); });
}

std::size_t Server::connectionCount() {
  std::lock_guard lock(mu_);
  return activeConnections_;
}

void Server::closeAcceptor() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (acceptor_) {
    net::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      slotFreed_.cancel();
    });
  }
}

void Server::Close() {
  closeAcceptor();
  settings_.closed->Cancel();
}

core::Status Server::Shutdown(std::chrono::steady_clock::duration grace) {
  closeAcceptor();
  settings_.draining->Cancel();
  bool drained;
  {
    std::unique_lock lock(mu_);
    drained = idleCv_.wait_for(lock, grace, [this] { return activeConnections_ == 0; });
  }
  settings_.closed->Cancel();
  if (!drained) return core::Fail("http: shutdown: connections still open after the grace period were closed");
  return {};
}

}  // namespace http
