#pragma once
// The service's one outgoing HTTP client: a process-wide DNS cache, a
// connection pool with fixed limits and an HTTP/1.1 client over it (Asio and
// Beast, TLS through OpenSSL), and Get, which retries a failed request with
// exponential back-off.
//
// AsyncGet holds no thread while it waits: the pool's network thread moves
// the bytes into a BodySink and the retry waits are timers, so any number
// of slow fetches cost memory, never threads. Get is the blocking form for
// callers that own their thread (the start-up probe, tools).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"
#include "lib/httpclient/body_sink.hpp"
#include "lib/httpclient/response.hpp"
#include "lib/httpclient/url.hpp"

namespace httpclient {

struct GetOptions {
  // When set, a redirect to a host outside this domain is refused if the
  // host is, or resolves to, an address that is not public (loopback,
  // private, link-local, unique-local, unspecified, and their IPv4-mapped
  // forms): an asset URL must not lead the proxy into the player's network.
  std::string redirectTrustedDomain;
};

// GET `uri` through the process-wide client, with up to five attempts.
// Only failures of the client count (bad URL, scheme other than http and
// https, DNS failure, refused connection, TLS failure, time-outs, too many
// redirects); any status code, 404 and 500 included, is a success. Each
// failed attempt writes "HTTP Request failed. attempt: N; failure: ...;
// waiting 50ms..." to the plain process log and waits 50, 100, 200, 400,
// 800 ms; the waits run even when `ctx` has ended, while every attempt after
// that fails at once with the context's error. After five failures the
// error is "HTTP request failed. gave up after 5 attempts.".
// A failure once the final head has arrived (the 120 s limit, a cut body,
// an error of the sink) is returned at once: the sink has seen the body
// begin, so the request is not tried again.
//
// The body goes to `sink`; the response handed to `done` has an empty body.
// `done` runs on `executor`, never inside this call.
//
// `url` is the destination already parsed (the proxy route's screening
// parses it once); one that did not parse fails every attempt with its
// parse error, as the text form does with a text that does not parse.
using GetDone = std::move_only_function<void(core::Result<Response>)>;
void AsyncGet(boost::asio::any_io_executor executor, core::ContextPtr ctx, core::Result<Url> url,
              std::shared_ptr<BodySink> sink, GetOptions options, GetDone done);
// Parses `uri` with Url::Parse first.
void AsyncGet(boost::asio::any_io_executor executor, core::ContextPtr ctx, std::string_view uri,
              std::shared_ptr<BodySink> sink, GetOptions options, GetDone done);

// The executor of the thread that moves every fetch's bytes into its sink.
// Work that only feeds or follows a fetch (and never waits long) can run
// there: AsyncGet called on it, and completing on it, costs no hand-off
// between threads.
boost::asio::any_io_executor FetchExecutor();

// AsyncGet for a completion token (boost::asio::use_awaitable).
template <class Token>
auto AsyncGet(boost::asio::any_io_executor executor, core::ContextPtr ctx, core::Result<Url> url,
              std::shared_ptr<BodySink> sink, GetOptions options, Token&& token) {
  return boost::asio::async_initiate<Token, void(core::Result<Response>)>(
      [executor, ctx = std::move(ctx), url = std::move(url), sink = std::move(sink),
       options = std::move(options)](auto handler) mutable {
        AsyncGet(executor, std::move(ctx), std::move(url), std::move(sink), std::move(options),
                 GetDone([handler = std::move(handler)](core::Result<Response> r) mutable {
                   std::move(handler)(std::move(r));
                 }));
      },
      token);
}

// The blocking form, with the body in the response. It runs its own
// timers on the calling thread: never call it from an I/O thread.
core::Result<Response> Get(const core::ContextPtr& ctx, const Url& url);
// Parses `uri` with Url::Parse first (a parse failure is a failed attempt).
core::Result<Response> Get(const core::ContextPtr& ctx, std::string_view uri);

}  // namespace httpclient
