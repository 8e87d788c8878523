/*
 * Runs one accepted connection to its end: the socket moves into a plain or TLS stream, a session
 * coroutine serves that stream, and the server's signals are unhooked when the coroutine finishes.
 * Close and drain callbacks are posted to the socket's executor, so the flags and streams are
 * touched there alone. A drain closes the socket at once if the session is idle, otherwise when it
 * next turns idle.
 */
#include "lib/http/server/connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "lib/http/server/error_log.hpp"
#include "lib/http/server/h1_session.hpp"
#include "lib/http/server/listen.hpp"

namespace http {

void SessionEnv::LogError(std::string_view text) const { ReportServerError(options, text); }

namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Tcp::socket socket, const ConnectionSettings& settings)
      : settings_(settings), executor_(socket.get_executor()), socket_(std::move(socket)) {}

  net::awaitable<void> Run() {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    ctx_ = core::Context::WithCancel(settings_.closed);
    SessionEnv env{*settings_.handler, *settings_.options, ec ? std::string() : FormatEndpoint(peer),
                   settings_.tls != nullptr, ctx_, settings_.draining,
                   [this](bool idle) { setIdle(idle); }, *settings_.bodies};
    watchServer();
    // A destructor, so that early returns and exceptions unregister too.
    struct Cleanup {
      Connection& c;
      ~Cleanup() { c.unwatchServer(); }
    } cleanup{*this};

    if (!settings_.tls) {
      plain_.emplace(std::move(socket_));
      co_await ServeHTTP1(*plain_, env);
      co_return;
    }
    tls_.emplace(std::move(socket_), *settings_.tls);
    const auto& o = *settings_.options;
    auto& lowest = boost::beast::get_lowest_layer(*tls_);
    // The shortest limit covers the whole handshake: with 5, 10 and 30 seconds it gets 5.
    lowest.expires_after(std::min({o.readHeaderTimeout, o.readTimeout, o.writeTimeout}));
    auto [hec] = co_await tls_->async_handshake(net::ssl::stream_base::server,
                                                net::as_tuple(net::use_awaitable));
    if (hec) {
      // Once the context is done, the failure may just be the server closing the socket, so it
      // goes unlogged.
      if (!ctx_->Done()) {
        env.LogError(fmt::format("http: TLS handshake error from {}: {}", env.remoteAddr,
                                 hec.message()));
      }
      co_return;
    }
    if (const TlsSessionFn* session = sessionFor(negotiatedProtocol())) {
      co_await (*session)(*tls_, env);
    } else {
      co_await ServeHTTP1(*tls_, env);
    }
  }

 private:
  std::string negotiatedProtocol() {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &data, &len);
    // OpenSSL's name has no terminating null, so the length bounds the copy; null data means
    // nothing was negotiated.
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
  }

  const TlsSessionFn* sessionFor(const std::string& protocol) const {
    if (protocol.empty() || !settings_.protocols) return nullptr;
    for (const auto& [name, session] : *settings_.protocols) {
      if (name == protocol) return &session;
    }
    // Null sends Run to HTTP/1, also for a negotiated name that has no registered session.
    return nullptr;
  }

  // The server's close and drain signals arrive on other threads; they act
  // on this connection's I/O thread, and only while it still exists.
  void watchServer() {
    // Weak, so a registered callback doesn't keep a finished connection alive, and one posted late
    // does nothing.
    std::weak_ptr<Connection> weak = shared_from_this();
    auto onItsThread = [weak, ex = executor_](void (*fn)(Connection&)) {
      net::post(ex, [weak, fn] {
        if (auto c = weak.lock()) fn(*c);
      });
    };
    ctx_->OnDone([onItsThread] { onItsThread([](Connection& c) { c.closeSocket(); }); });
    drainCallback_ = settings_.draining->OnDone([onItsThread] {
      onItsThread([](Connection& c) {
        c.draining_ = true;
        // A busy connection only records the drain here; setIdle closes it later.
        if (c.idle_) c.closeSocket();
      });
    });
  }

  void unwatchServer() {
    // This context comes from the settings, not from the connection, so the callback would stay
    // registered after the session.
    settings_.draining->RemoveCallback(drainCallback_);
    ctx_->Cancel();  // ends the contexts of requests still running elsewhere
  }

  void setIdle(bool idle) {
    idle_ = idle;
    if (idle_ && draining_) closeSocket();
  }

  void closeSocket() {
    boost::system::error_code ignored;
    // Run moves the socket into one of the streams, so socket_ is the one to close only before
    // that move.
    if (plain_) {
      plain_->close();
    } else if (tls_) {
      boost::beast::get_lowest_layer(*tls_).close();
    } else {
      socket_.close(ignored);
    }
  }

  const ConnectionSettings& settings_;
  // Declared before socket_, so the constructor reads the executor before moving the socket away.
  net::any_io_executor executor_;
  Tcp::socket socket_;
  std::optional<PlainStream> plain_;
  std::optional<TlsStream> tls_;
  core::ContextPtr ctx_;
  std::uint64_t drainCallback_ = 0;
  bool idle_ = false;
  bool draining_ = false;
};

}  // namespace

net::awaitable<void> ServeConnection(Tcp::socket socket, const ConnectionSettings& settings) {
  // watchServer calls shared_from_this, which needs shared ownership; this frame keeps the
  // connection alive until Run returns.
  auto connection = std::make_shared<Connection>(std::move(socket), settings);
  co_await connection->Run();
}

}  // namespace http
