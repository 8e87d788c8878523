#include "lib/http/server/h1_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/core/mapped_buffer.hpp"
#include "lib/http/server/await_tuple.hpp"
#include "lib/http/server/file_send.hpp"
#include "lib/http/server/guarded_handler.hpp"
#include "lib/http/server/h1_wire.hpp"
#include "lib/http/server/linger.hpp"
#include "lib/http/server/request_target.hpp"
#include "lib/http/server/response_framing.hpp"
#include "lib/http/server/sealed_send.hpp"
#include "lib/http/server/spliced_send.hpp"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// One read from the socket. While a handler runs the session reads ahead at
// most this much: a client that pipelines without end waits in the kernel's
// buffers, not in this process.
constexpr std::size_t kReadSize = 16 * 1024;
// Beyond the request head's own limit, the read buffer keeps room for one of
// the parser's reads (64 KiB); a chunk line or trailer that does not fit in
// it is refused instead of growing the buffer without end.
constexpr std::size_t kParserReadSize = 64 * 1024;

// The unparsed rest of a chunked body when the read buffer filled up: it
// starts at a chunk line (after the previous chunk's CRLF). When that line
// is complete and is the last chunk's, the trailer fields did not fit.
bool trailerDidNotFit(const beast::flat_buffer& buffer) {
  std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view size = rest.substr(0, std::min(eol, rest.find(';')));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

net::awaitable<beast::error_code> sendBuffers(PlainStream& stream,
                                              std::span<const net::const_buffer> buffers,
                                              Clock::time_point deadline) {
  stream.expires_at(deadline);
  auto [ec, n] = co_await net::async_write(stream, buffers, kTuple);
  co_return ec;
}

// Over TLS the records are sealed here, many to a socket write
// (sealed_send.hpp).
net::awaitable<beast::error_code> sendBuffers(TlsStream& stream,
                                              std::span<const net::const_buffer> buffers,
                                              Clock::time_point deadline) {
  co_return co_await SendSealed(stream, buffers, deadline);
}

// The watch on the connection while a handler runs (see runHandler).
struct HandlerWatch {
  net::steady_timer ended;  // cancelled when the watch ends
  bool handlerDone = false;
  bool reading = false;
  bool peerGone = false;
  bool done = false;

  void End() {
    done = true;
    ended.cancel();
  }
};

// One class for both streams: only the calls that read and write pick the
// stream, so each of the session's coroutines is compiled once, not once per
// stream (they are most of this file's build time).
class H1Session {
 public:
  H1Session(PlainStream& stream, SessionEnv& env) : H1Session(stream, nullptr, env) {}
  H1Session(TlsStream& stream, SessionEnv& env) : H1Session(stream.next_layer(), &stream, env) {}

  net::awaitable<void> Run() {
    for (bool first = true;; first = false) {
      if (!first && !co_await waitForRequest()) co_return;
      if (!co_await serveOne()) co_return;
    }
  }

 private:
  H1Session(PlainStream& tcp, TlsStream* tls, SessionEnv& env)
      : tcp_(tcp), tls_(tls), env_(env), buffer_(env.options.maxHeaderBytes + kParserReadSize) {}

  const ServerOptions& opts() const { return env_.options; }

  using Transferred = net::awaitable<std::tuple<beast::error_code, std::size_t>>;

  Transferred readSome() {
    auto space = buffer_.prepare(kReadSize);
    return tls_ != nullptr ? tls_->async_read_some(space, kTuple)
                           : tcp_.async_read_some(space, kTuple);
  }
  Transferred readHeader(bhttp::request_parser<bhttp::string_body>& parser) {
    return tls_ != nullptr ? bhttp::async_read_header(*tls_, buffer_, parser, kTuple)
                           : bhttp::async_read_header(tcp_, buffer_, parser, kTuple);
  }
  Transferred readBodySome(bhttp::request_parser<bhttp::string_body>& parser) {
    return tls_ != nullptr ? bhttp::async_read_some(*tls_, buffer_, parser, kTuple)
                           : bhttp::async_read_some(tcp_, buffer_, parser, kTuple);
  }
  // A short text of the server's own (100 Continue, an error answer).
  Transferred writeText(std::string_view text) {
    return tls_ != nullptr ? net::async_write(*tls_, net::buffer(text), kTuple)
                           : net::async_write(tcp_, net::buffer(text), kTuple);
  }
  net::awaitable<beast::error_code> send(std::span<const net::const_buffer> buffers,
                                         Clock::time_point deadline) {
    return tls_ != nullptr ? sendBuffers(*tls_, buffers, deadline)
                           : sendBuffers(tcp_, buffers, deadline);
  }

  // Waits, idle, for the first bytes of the next request; false when the
  // connection should end instead.
  net::awaitable<bool> waitForRequest() {
    if (buffer_.size() > 0) co_return true;  // pipelined
    if (env_.draining->Done()) co_return false;
    env_.setIdle(true);
    tcp_.expires_after(opts().idleTimeout);
    // The read is tried at once when it starts, and right after an answer
    // the client has seldom sent its next request yet: the try fails, and
    // the read waits for the socket all the same. Started after the
    // connections ready now have had their turn, it finds the request there
    // more often (a busy server saw one such failed read per request).
    co_await net::post(tcp_.get_executor(), net::use_awaitable);
    auto [ec, n] = co_await readSome();
    buffer_.commit(n);
    env_.setIdle(false);
    co_return !ec && n > 0;
  }

  // Reads, handles and answers one request; false when the connection ends.
  net::awaitable<bool> serveOne() {
    const auto start = Clock::now();
    bhttp::request_parser<bhttp::string_body> parser;
    BodyBudget::Share bodyShare(env_.bodies);  // held until the request is done with
    parser.header_limit(opts().maxHeaderBytes);
    parser.body_limit(opts().maxBodyBytes);

    tcp_.expires_at(start + std::min(opts().readHeaderTimeout, opts().readTimeout));
    auto [ec, n] = co_await readHeader(parser);
    if (ec) {
      co_await answerReadError(ec, 431);
      co_return false;
    }
    const auto writeDeadline = Clock::now() + opts().writeTimeout;

    auto& msg = parser.get();
    auto target = ParseRequestTarget(msg.method_string(), msg.target());
    bool hostMissing = msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end();
    if (!target || hostMissing) {
      co_await answerAndLinger(400);
      co_return false;
    }

    if (!parser.is_done()) {
      if (msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
        tcp_.expires_at(writeDeadline);
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await writeText(kContinue);
        if (wec) co_return false;
      }
      tcp_.expires_at(start + opts().readTimeout);
      for (;;) {
        // The body's memory (an announced length is reserved at once) counts
        // against the budget all connections share.
        const auto& body = msg.body();
        if (!bodyShare.Grow(std::max(body.capacity(), body.size()) - bodyShare.Held())) {
          co_await answerAndLinger(503);
          co_return false;
        }
        if (parser.is_done()) break;
        auto [bec, bn] = co_await readBodySome(parser);
        if (bec) {
          co_await answerReadError(bec, trailerDidNotFit(buffer_) ? 431 : 400);
          co_return false;
        }
      }
    }

    const bool clientKeepsAlive = msg.keep_alive();
    Request req = makeRequest(parser.release(), std::move(*target));
    Response res;
    bool peerGone = co_await runHandler(req, res, writeDeadline);
    req.ctx->Cancel();
    if (res.Aborted()) co_return false;

    bool keepAlive = clientKeepsAlive && !peerGone && !env_.draining->Done() &&
                     !EqualFold(res.Header().Get("Connection"), "close");
    co_return co_await writeResponse(req, res, keepAlive, writeDeadline) && keepAlive;
  }

  Request makeRequest(bhttp::request<bhttp::string_body> msg, RequestTarget target) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = std::move(target.path);
    req.decodedPath = std::move(target.decodedPath);
    req.rawQuery = std::move(target.rawQuery);
    req.protoMajor = static_cast<int>(msg.version() / 10);
    req.protoMinor = static_cast<int>(msg.version() % 10);
    for (const auto& field : msg) req.header.Add(field.name_string(), field.value());
    req.host = std::string(msg[bhttp::field::host]);
    req.remoteAddr = env_.remoteAddr;
    req.tls = env_.tls;
    req.body = std::move(msg.body());
    req.ctx = core::Context::WithCancel(env_.ctx);
    return req;
  }

  // Runs the handler chain on this connection's executor while watching the
  // connection: the request's context ends when the client leaves or the
  // write deadline passes. True when the client is gone. The watch begins
  // once the handler has had its first turn, so a handler that finishes at
  // once (a hit served from memory) costs no read, and it is a plain read
  // beside the handler's coroutine rather than a second coroutine: a request
  // pays for no coroutine launches and no group to join them.
  net::awaitable<bool> runHandler(Request& req, Response& res, Clock::time_point writeDeadline) {
    HandlerWatch watch{.ended = net::steady_timer(tcp_.get_executor(), Clock::time_point::max())};
    net::post(tcp_.get_executor(), [this, &watch, &req, writeDeadline] {
      // With a read's worth of pipelined bytes already waiting, nothing more
      // is read: a client that left shows when the answer is written.
      if (watch.handlerDone || buffer_.size() >= kReadSize) {
        watch.End();
        return;
      }
      watch.reading = true;
      tcp_.expires_at(writeDeadline);
      // Bytes of a pipelined request land in the buffer for the next round.
      auto read = [this, &watch, &req](beast::error_code ec, std::size_t n) {
        buffer_.commit(n);
        if (ec && !(watch.handlerDone && ec == net::error::operation_aborted)) {
          watch.peerGone = true;
          req.ctx->Cancel();
        }
        watch.End();
      };
      auto space = buffer_.prepare(kReadSize);
      if (tls_ != nullptr) {
        tls_->async_read_some(space, std::move(read));
      } else {
        tcp_.async_read_some(space, std::move(read));
      }
    });
    co_await CallHandlerGuarded(env_.handler, req, res, opts(), "http", env_.remoteAddr);
    watch.handlerDone = true;
    if (watch.reading) tcp_.cancel();  // ends the watch
    // The watch refers to this frame and to the read buffer until it ends.
    if (!watch.done) co_await watch.ended.async_wait(kTuple);
    co_return watch.peerGone;
  }

  net::awaitable<bool> writeResponse(const Request& req, Response& res, bool keepAlive,
                                     Clock::time_point writeDeadline) {
    if (!keepAlive) {
      res.Header().Set("Connection", "close");
    } else if (req.protoMajor == 1 && req.protoMinor == 0) {
      res.Header().Set("Connection", "keep-alive");
    }
    ResponseFraming framing = FinalizeResponse(req.method, res);
    std::string head = SerializeResponseHead(
        framing.status, res.Header(),
        BodyAllowedForStatus(framing.status) ? framing.contentLength : std::nullopt);

    std::vector<net::const_buffer> buffers;
    buffers.reserve(1 + res.Body().size());
    buffers.push_back(net::buffer(head));
    if (framing.sendBody) {
      for (const auto& chunk : res.Body()) buffers.emplace_back(net::buffer(chunk.data));
    }
    boost::system::error_code ec;
    const std::optional<BodySource::FileStretch> stretch = fileBody(res, framing);
    if (stretch) {
      ec = co_await SendFromFile(tcp_, head, *stretch, res.StreamLength(), writeDeadline);
    } else if (const BodyChunk* mapped = mappedBody(res, framing)) {
      ec = co_await SendSpliced(tcp_, head, mapped->data, writeDeadline);
    } else {
      ec = co_await send(buffers, writeDeadline);
    }
    if (ec) co_return false;
    if (framing.sendBody && res.Stream() && !stretch && !co_await writeStream(res, writeDeadline))
      co_return false;
    if (!keepAlive) co_await closeGracefully();
    co_return true;
  }

  // The body when it is one large piece of a mapping, which may be sent by
  // reference (spliced_send.hpp).
  const BodyChunk* mappedBody(const Response& res, const ResponseFraming& framing) const {
    if (tls_ != nullptr || !framing.sendBody || res.Stream() || res.Body().size() != 1) {
      return nullptr;
    }
    const BodyChunk& chunk = res.Body().front();
    return chunk.mapped && chunk.data.size() >= core::kWorthMappingBytes ? &chunk : nullptr;
  }

  // Where the body lies in a file, when it is all streamed from one that a
  // plain connection may send from (file_send.hpp).
  std::optional<BodySource::FileStretch> fileBody(const Response& res,
                                                  const ResponseFraming& framing) const {
    if (tls_ != nullptr || !framing.sendBody || !res.Stream() || !res.Body().empty())
      return std::nullopt;
    return res.Stream()->Stretch();
  }

  // Sends a streamed body piece by piece. False when it failed or was cut
  // short: the connection then ends without a polite close, so the client
  // sees fewer bytes than the Content-Length it was given.
  net::awaitable<bool> writeStream(const Response& res, Clock::time_point writeDeadline) {
    for (std::uint64_t left = res.StreamLength(); left > 0;) {
      auto piece = co_await res.Stream()->Next();
      if (!piece || piece->data.empty() || piece->data.size() > left) co_return false;
      const net::const_buffer buffer = net::buffer(piece->data);
      if (co_await send({&buffer, 1}, writeDeadline)) co_return false;
      left -= piece->data.size();
    }
    co_return true;
  }

  // `overflowStatus` answers a read buffer that filled up: 431 while the
  // head (or the trailer) was read, 400 for a chunk line without end.
  net::awaitable<void> answerReadError(const beast::error_code& ec, int overflowStatus) {
    if (ec == bhttp::error::buffer_overflow) {
      co_await answerAndLinger(overflowStatus);
    } else if (ec == bhttp::error::header_limit) {
      co_await answerAndLinger(431);
    } else if (ec == bhttp::error::body_limit) {
      co_await answerAndLinger(413);
    } else if (isParseError(ec)) {
      co_await answerAndLinger(400);
    }
    // Time-outs, resets and a client that closed between requests end the
    // connection without an answer.
  }

  // Answers with the server's own error text and closes without losing that
  // answer to a reset while the client is still sending.
  net::awaitable<void> answerAndLinger(int status) {
    std::string answer = ServerErrorResponse(status);
    tcp_.expires_after(opts().writeTimeout);
    auto [ec, n] = co_await writeText(answer);
    if (ec) co_return;
    std::vector<char> discard(64 * 1024);
    co_await LingerAfterShutdown(tcp_, net::buffer(discard));
  }

  net::awaitable<void> closeGracefully() {
    if (tls_ == nullptr) {
      beast::error_code ignored;
      tcp_.socket().shutdown(net::socket_base::shutdown_send, ignored);
      co_return;
    }
    // Tell the client the stream ends here (close_notify), without waiting
    // long for its own.
    tcp_.expires_after(kLingerTime);
    auto [ec] = co_await tls_->async_shutdown(kTuple);
    (void)ec;
  }

  PlainStream& tcp_;  // the connection's TCP stream, under the TLS stream if there is one
  TlsStream* tls_;    // null on a plain connection
  SessionEnv& env_;
  beast::flat_buffer buffer_;
};

}  // namespace

net::awaitable<void> ServeHTTP1(PlainStream& stream, SessionEnv& env) {
  H1Session session(stream, env);
  co_await session.Run();
}

net::awaitable<void> ServeHTTP1(TlsStream& stream, SessionEnv& env) {
  H1Session session(stream, env);
  co_await session.Run();
}

}  // namespace http
