#pragma once
// The HTTP server: accepts on a listener that the caller opened and bound,
// serves each connection on one of the I/O threads (one per usable CPU, each
// with an io_context of its own), plainly or over TLS, and runs the one
// Handler for every request whichever protocol carried it.
//
//   auto listener = http::Listen(bindContext.get_executor(), "127.0.0.1:0");
//   http::Server server(handler);
//   core::Error end = server.Serve(std::move(*listener));  // blocks
//   if (!end.Is(http::ErrServerClosed())) { /* a real failure */ }
//
// Close() or Shutdown() from another thread ends Serve.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/http/message/body_budget.hpp"
#include "lib/http/server/connection.hpp"
#include "lib/http/message/message.hpp"
#include "lib/http/server/server_options.hpp"
#include "lib/http/server/session.hpp"

namespace http {

// What Serve returns after Close or Shutdown.
const core::Error& ErrServerClosed();

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Serve must have returned, or never been called.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation can throw.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Offers `alpn` (for example "h2") ahead of "http/1.1" in TLS handshakes
  // and serves connections that chose it with `session`. Call before ServeTLS.
  void AddTlsProtocol(std::string alpn, TlsSessionFn session);

  // Serve on `listener` (opened and bound; it is moved onto the server's own
  // I/O context) until Close or Shutdown. Returns ErrServerClosed() then, or
  // the error that stopped accepting.
  core::Error Serve(boost::asio::ip::tcp::acceptor listener);
  core::Error ServeTLS(boost::asio::ip::tcp::acceptor listener,
                       std::shared_ptr<boost::asio::ssl::context> tls);

  // Stops accepting and closes every connection at once.
  void Close();
  // Stops accepting, closes idle connections, lets the others finish the
  // request in hand, and waits up to `grace` for them; then closes the rest
  // and reports that it had to. Not from a handler: it blocks.
  core::Status Shutdown(std::chrono::steady_clock::duration grace);

 private:
  core::Error serve(boost::asio::ip::tcp::acceptor listener,
                    std::shared_ptr<boost::asio::ssl::context> tls);
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> countedConnection(boost::asio::ip::tcp::socket socket);
  void runIo(boost::asio::io_context& context);
  void closeAcceptor();
  void connectionEnded();
  std::size_t connectionCount();

  Handler handler_;
  ServerOptions options_;
  // Before the I/O context: request bodies still held by connections give
  // their share back when the context destroys them.
  BodyBudget bodies_;
  std::vector<std::pair<std::string, TlsSessionFn>> protocols_;
  std::string alpnWire_;  // the ALPN list in wire form, server's preference first

  // One I/O context per I/O thread, and each connection on one of them for
  // its whole life: a connection's handlers all run on one thread, so they
  // need no strand, and the threads share no queue or lock on the way. The
  // first context also accepts (in order: each runs on one thread only).
  boost::asio::io_context ioc_{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> moreContexts_;
  // Keeps the other contexts running, even with no connection yet, until the
  // accept loop ends; then each runs until its connections have ended.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      keepRunning_;
  std::size_t nextContext_ = 0;  // the accept loop's turn, round the contexts
  // Wakes the accept loop waiting at the connection cap.
  boost::asio::steady_timer slotFreed_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  ConnectionSettings settings_;

  std::mutex mu_;
  std::condition_variable idleCv_;
  bool serving_ = false;
  std::size_t activeConnections_ = 0;
  std::atomic<bool> closed_{false};
  std::optional<core::Error> failure_;  // set by the accept loop
};

}  // namespace http
