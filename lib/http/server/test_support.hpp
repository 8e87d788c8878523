#pragma once
// Helpers for the tests of this module: running a handler to completion and
// building requests without a server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "lib/http/message/message.hpp"

namespace http::testing {

// Runs `h` on a private io_context until it returns; rethrows what it throws.
inline void Run(const Handler& h, Request& req, Response& res) {
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, h(req, res), boost::asio::use_future);
  ioc.run();
  done.get();
}

inline Request MakeRequest(std::string_view method, std::string_view path) {
  Request req;
  req.method = std::string(method);
  req.target = std::string(path);
  req.path = std::string(path);
  req.decodedPath = std::string(path);
  req.ctx = core::Context::WithCancel(core::Context::Background());
  return req;
}

// A pause inside a handler or a client coroutine, holding no thread.
inline boost::asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The body as one text.
inline std::string BodyText(const Response& res) {
  std::string out;
  for (const auto& chunk : res.Body()) out.append(chunk.data);
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" in form (letters, digits and separators
// where they belong).
inline bool IsHTTPDate(std::string_view s) {
  constexpr std::string_view form = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char f = form[i], c = s[i];
    bool ok = f == '0' ? (c >= '0' && c <= '9')
              : f == 'A' ? (c >= 'A' && c <= 'Z')
              : f == 'a' ? (c >= 'a' && c <= 'z')
                         : c == f;
    if (!ok) return false;
  }
  return true;
}

}  // namespace http::testing
