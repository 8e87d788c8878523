#pragma once
// For the fuzz targets of the protocol sessions: a handler chain like the
// service's (middleware, router, handlers that echo what they were given and
// one that throws), the environment a connection hands a session, and a
// connected socket pair on one io_context. The pair's far end is the client;
// the session reads what the client wrote and is told the client is done
// only once it has nothing left to do, so every input is served in full
// without waiting on a clock.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "lib/http/message/message.hpp"
#include "lib/http/server/server_options.hpp"
#include "lib/http/server/session.hpp"

namespace http::fuzzing {

Handler EchoingHandler();

// What a connection gives its session; nothing drains.
class FuzzSessionEnv {
 public:
  explicit FuzzSessionEnv(const Handler& handler);
  ~FuzzSessionEnv();
  SessionEnv& Get() { return env_; }

 private:
  ServerOptions options_;
  BodyBudget bodies_{options_.maxBufferedBodyBytes};
  SessionEnv env_;
};

// Two connected stream sockets on `ioc`: `server` for the session (a TCP
// socket as the session's streams expect; the kernel does not care) and
// `client` for the fuzz input.
struct SocketPair {
  boost::asio::ip::tcp::socket server;
  boost::asio::ip::tcp::socket client;
};
SocketPair MakeSocketPair(boost::asio::io_context& ioc);

// Runs what is ready until nothing is, calls `clientDone` (which should end
// the client's sending), then runs to the end.
void RunToCompletion(boost::asio::io_context& ioc, const std::function<void()>& clientDone);

}  // namespace http::fuzzing
