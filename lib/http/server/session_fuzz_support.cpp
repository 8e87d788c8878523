/*
 * Gives a protocol session a handler, an environment and a local peer, with one io_context driving
 * both socket ends. The environment keeps a reference to the handler, so the caller's handler must
 * outlive it. The session has to be started on the context before RunToCompletion pumps it.
 */
#include "lib/http/server/session_fuzz_support.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "lib/http/middleware/cors.hpp"
#include "lib/http/middleware/no_cache.hpp"
#include "lib/http/middleware/recoverer.hpp"
#include "lib/http/middleware/request_id.hpp"
#include "lib/http/middleware/router.hpp"

namespace http::fuzzing {

namespace net = boost::asio;

Handler EchoingHandler() {
  Router router;
  router.Get("/_ping", [](Request&, Response& res) -> net::awaitable<void> {
    res.Write(".");
    co_return;
  });
  router.HandleAll("/echo/*", [](Request& req, Response& res) -> net::awaitable<void> {
    res.Header().Set("Content-Type", "text/plain");
    res.Write(req.method + " " + req.path + " " + req.params["*"] + " " + req.host + "\n");
    for (const auto& [name, value] : req.header.Fields()) res.Write(name + ": " + value + "\n");
    res.Write(req.body);
    co_return;
  });
  // Only the exact text "404" gives 404; "/status/500" gives 204.
  router.Get("/status/*", [](Request& req, Response& res) -> net::awaitable<void> {
    res.WriteHeader(req.params["*"] == "404" ? 404 : 204);
    co_return;
  });
  router.Get("/throw", [](Request&, Response&) -> net::awaitable<void> {
    // The co_return below makes this a coroutine, so the exception surfaces when the handler is
    // awaited, not when it is called.
    throw std::runtime_error("handler fault");
    co_return;
  });
  Cors cors({.allowedOrigins = {"https://*.quillmere.example", "http://localhost:*"},
             .allowedMethods = {"HEAD", "GET", "POST", "OPTIONS"},
             .allowedHeaders = {"Accept", "Content-Type"},
             .exposedHeaders = {"Link"},
             .maxAgeSeconds = 600});
  return Chain({RequestID(), Recoverer(), NoCache(), cors.AsMiddleware()}, router.AsHandler());
}

// env_ refers to options_ and bodies_; the class declares both before it, so they are built first
// and destroyed last.
FuzzSessionEnv::FuzzSessionEnv(const Handler& handler)
    : options_{.errorLog = [](std::string_view) {}},
      env_{handler,
           options_,
           "127.0.0.1:40000",
           false,
           core::Context::WithCancel(core::Context::Background()),
           core::Context::WithCancel(core::Context::Background()),
           [](bool) {},
           bodies_} {}

FuzzSessionEnv::~FuzzSessionEnv() { env_.ctx->Cancel(); }

SocketPair MakeSocketPair(net::io_context& ioc) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  SocketPair pair{net::ip::tcp::socket(ioc), net::ip::tcp::socket(ioc)};
  // From here the sockets own the descriptors and close them; v4 is only the label asio records.
  pair.server.assign(net::ip::tcp::v4(), fds[0]);
  pair.client.assign(net::ip::tcp::v4(), fds[1]);
  return pair;
}

void RunToCompletion(net::io_context& ioc, const std::function<void()>& clientDone) {
  // A handler may post another, so polling repeats until a pass runs none.
  while (ioc.poll() > 0) {
  }
  clientDone();
  ioc.run();
}

}  // namespace http::fuzzing
