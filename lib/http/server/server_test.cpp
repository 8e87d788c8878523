// The server over real loopback sockets, with a raw client so that framing,
// pipelining and the server's own error answers are seen as sent.

#include "lib/http/server/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/core/mapped_buffer.hpp"
#include "lib/core/pools.hpp"
#include "lib/core/read_file.hpp"
#include "lib/http/middleware/recoverer.hpp"
#include "lib/http/middleware/router.hpp"
#include "lib/http/server/listen.hpp"
#include "lib/http/server/test_support.hpp"
#include "lib/http/server/tls.hpp"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a time-out under test must end well before.
constexpr auto kClientPatience = std::chrono::seconds(20);

// Counts the requests that reached the handlers of /slow and /wait, so that a
// test acts once a request is in a handler instead of after a guessed pause.
class HandlerStarts {
 public:
  // Runs on a server I/O thread while the test thread sits in WaitFor, so the count changes under
  // the mutex that WaitFor's predicate also holds.
  void Count() {
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    // Notified after the inner scope has let go of the mutex, so that the woken test thread does
    // not run straight into a lock still held.
    changed_.notify_all();
  }
  // False when fewer than `n` have started within the client's patience.
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so a request that started before the call
    // counts at once and no wake-up is lost. At the time-out the result is the predicate's last
    // value. It tests for at least `n`, so extra starts do no harm.
    return changed_.wait_for(lock, kClientPatience, [&] { return started_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
};

// Routes of the tests.
Handler testRoutes(std::promise<bool>* ctxEnded = nullptr, HandlerStarts* starts = nullptr) {
  // Both pointers are borrowed and end up copied into the handlers. What they point to must
  // outlive the server, so tests declare the promise and the counter before their TestServer.
  Router r;
  r.Get("/ping", [](Request&, Response& res) -> net::awaitable<void> {
    res.Write(".");
    co_return;
  });
  r.Get("/slow", [starts](Request&, Response& res) -> net::awaitable<void> {
    if (starts) starts->Count();
    // The pause is what other tests lean on: it keeps a request in hand while Shutdown runs, and
    // it gives a pipelined later request the chance to overtake if the server did not keep order.
    co_await testing::SleepFor(300ms);
    res.Write("slow");
  });
  r.Get("/fast", [](Request&, Response& res) -> net::awaitable<void> {
    res.Write("fast");
    co_return;
  });
  r.Get("/path/*", [](Request& req, Response& res) -> net::awaitable<void> {
    // Three parts joined by bars show what the router hands over. For "/path/a%2Fb?q=1" the answer
    // is "/path/a%2Fb|a%2Fb|q=1": the escape stays undecoded in both path and wildcard, and the
    // query comes without its question mark.
    res.Write(req.path + "|" + req.params["*"] + "|" + req.rawQuery);
    co_return;
  });
  r.Handle("HEAD", "/head", [](Request&, Response& res) -> net::awaitable<void> {
    // A HEAD handler writes a body as a GET handler would. The three bytes must show up as
    // Content-Length: 3 and nowhere else.
    res.Write("abc");
    co_return;
  });
  r.Post("/echo", [](Request& req, Response& res) -> net::awaitable<void> {
    res.Header().Set("Content-Type", "application/octet-stream");
    res.Write(req.body);
    co_return;
  });
  r.Get("/nocontent", [](Request&, Response& res) -> net::awaitable<void> {
    res.WriteHeader(204);
    co_return;
  });
  r.Get("/boom", [](Request&, Response&) -> net::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the lambda would be a plain
    // function that throws when called, before there is anything to await.
    co_return;
  });
  r.Get("/abort", [](Request&, Response& res) -> net::awaitable<void> {
    // Written before the abort on purpose: a server that flushed what was already written would
    // let the client see these bytes, and ServerClosed would then be false.
    res.Write("never sent");
    res.Abort();
    co_return;
  });
  r.Get("/wait", [ctxEnded, starts](Request& req, Response& res) -> net::awaitable<void> {
    if (starts) starts->Count();
    // Looks at the context every 20 ms and gives up after the client's patience, so a context that
    // never ends cannot hold the server's shutdown forever. Only the sleeps are counted, so the
    // loop can take longer than 20 seconds of real time.
    for (auto waited = 0ms; waited < kClientPatience && !req.ctx->Done(); waited += 20ms) {
      co_await testing::SleepFor(20ms);
    }
    // A promise takes one value, so a test that passes `ctxEnded` may request /wait once; a second
    // request would throw here. The value is false when the loop ran out of patience with the
    // context still alive.
    if (ctxEnded) ctxEnded->set_value(req.ctx->Done());
    res.Write("waited");
  });
  return Chain({Recoverer()}, r.AsHandler());
}

// A server on 127.0.0.1 with a port of the system's choice.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {},
                      std::shared_ptr<net::ssl::context> tls = nullptr,
                      std::function<void(Server&)> setup = {}) {
    // Overrides whatever the caller set. The test of connections taking threads in turn counts on
    // exactly two: the context that accepts and one more.
    options.threads = 2;
    // An empty log means the plain process log, which the faults and failed handshakes provoked
    // here would fill. A log set by the test is kept.
    if (!options.errorLog) options.errorLog = [](std::string_view) {};
    auto listener = Listen(bindContext_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Message());
    // Port 0 was asked for, so the real number is known only from the bound socket. It must be
    // read before the listener is moved into the serving lambda below.
    port_ = listener->local_endpoint().port();
    server_ = std::make_unique<Server>(std::move(handler), std::move(options));
    // Runs before the serving thread exists, because AddTlsProtocol has to come before ServeTLS
    // and changes the protocol list without a lock.
    if (setup) setup(*server_);
    // Serve blocks until the server is closed, so it gets a thread of its own and its result
    // travels through the future. The lambda is mutable because it moves its captured listener on,
    // and it keeps its own share of the TLS context.
    serving_ = std::async(std::launch::async, [this, l = std::move(*listener), tls]() mutable {
      return tls ? server_->ServeTLS(std::move(l), tls) : server_->Serve(std::move(l));
    });
  }
  // Close comes first, or the wait would never end; the wait comes before the members go, because
  // a Server may be destroyed only once Serve has returned. If the serving thread has not reached
  // Serve yet, Close is not lost: serve finds `closed_` set and returns at once. After Wait() the
  // future is no longer valid and there is nothing left to wait for.
  ~TestServer() {
    server_->Close();
    if (serving_.valid()) serving_.wait();
  }

  std::uint16_t Port() const { return port_; }
  Server& Get() { return *server_; }
  // Takes the result out of the future, so it may be called once per server. It blocks until
  // something else, such as Close or Shutdown, has ended Serve.
  core::Error Wait() { return serving_.get(); }

 private:
  // Only gives the listener an executor to be opened on. It is never run: the server releases the
  // descriptor and assigns it to its own I/O context.
  net::io_context bindContext_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<core::Error> serving_;
};

void setReceiveTimeout(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kClientPatience).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking client that writes raw bytes and parses what comes back.
class RawClient {
 public:
  // A `receiveBuffer` of bytes caps the kernel's buffer for this client, so
  // that a large answer it does not read fills the server's socket.
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) : socket_(ioc_) {
    // Opened by hand rather than left to connect, so that there is a socket to set the buffer size
    // on before the handshake.
    socket_.open(Tcp::v4());
    // Has to come before connect: TCP settles the window scale in the handshake, from the buffer
    // size of that moment.
    if (receiveBuffer > 0) socket_.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    setReceiveTimeout(socket_.native_handle());
  }

  void Send(std::string_view bytes) {
    beast::error_code ec;
    // Writes all the bytes or stops at an error, and the error is dropped. A test that sends more
    // than the server will take learns the outcome from the answer it reads next.
    net::write(socket_, net::buffer(bytes), ec);  // the server may close early
  }

  // Parses exactly one response. Bytes that arrived beyond it stay in `buffer_` and begin the next
  // call, which is what lets pipelined answers be read one by one.
  bhttp::response<bhttp::string_body> Read(bool headRequest = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // A response to HEAD carries a Content-Length but no body. Without the skip the parser would
    // wait for bytes that never come, or take the next response for the body.
    parser.skip(headRequest);
    // Beast stops response bodies at 8 MiB by default, and the largest body in these tests is 12
    // MiB.
    parser.body_limit(16 << 20);
    beast::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    // A response cut short ends up here too, since the stream then ends before Content-Length is
    // met. The write deadline test expects this very exception.
    if (ec) throw std::runtime_error("read: " + ec.message());
    return parser.release();
  }

  // True when the server closed the connection (rather than the client's
  // patience running out) with nothing more to read.
  bool ServerClosed() {
    // Bytes left over from an earlier read are an answer the test did not expect, so the
    // connection did not end cleanly even if it is closed by now.
    if (buffer_.size() > 0) return false;
    char byte;
    beast::error_code ec;
    socket_.read_some(net::buffer(&byte, 1), ec);
    // A reset counts as a close: the kernel sends one instead of a normal end when the server
    // closes with request bytes still unread, as it may after refusing a large request. If a byte
    // arrives instead, `ec` is clear and the result is false.
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  void Close() { socket_.close(); }

  // Everything until the server closes the connection; nullopt when `wait`
  // passes with nothing to read first.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds wait) {
    // Starts with what an earlier Read took from the socket but did not use. A flat_buffer holds
    // its bytes in one piece, so a single pointer and size cover them all.
    std::string got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      // The wait starts afresh for each chunk, so it limits the silence between chunks, not the
      // whole transfer.
      if (!AnswerArrives(wait)) return std::nullopt;
      beast::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(chunk), ec);
      // Every error ends the collection, a reset as well as a normal end. The caller judges by the
      // bytes that came before it.
      if (ec) return got;
      got.append(chunk.data(), n);
    }
  }

  // True when bytes of an answer arrive within `wait`.
  bool AnswerArrives(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // Poll also reports a socket as readable when the peer has closed it, which is how
    // ReadUntilClosed gets on to the read that tells it so. Bytes already in `buffer_` are not
    // looked at.
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  net::io_context ioc_;
  Tcp::socket socket_;
  // Outlives the single read because a read may take in more than one response. It is shared by
  // Read, ServerClosed and ReadUntilClosed.
  beast::flat_buffer buffer_;
};

// `extra` is none or more whole header lines, each with its own line end, such as "Connection:
// close\r\n"; the last line end in the format then closes the head. The target goes out as given,
// so tests can send broken escapes.
std::string getRequest(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra);
}

TEST(ServerTest, EveryResponseHasDateAndCorrectFraming) {
  TestServer server(testRoutes());
  RawClient client(server.Port());
  // All five requests of this test use one connection. A wrong length in one answer would
  // therefore also spoil the parsing of the next.
  client.Send(getRequest("/ping"));
  auto res = client.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), ".");
  EXPECT_EQ(res[bhttp::field::content_length], "1");
  // The handler sets no type, so this is the one the server side supplies for a written body.
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(testing::IsHTTPDate(res[bhttp::field::date])) << res[bhttp::field::date];

  client.Send(getRequest("/missing"));
  res = client.Read();
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_FALSE(res[bhttp::field::date].empty());

  client.Send(getRequest("/nocontent"));
  res = client.Read();
  EXPECT_EQ(res.result_int(), 204);
  // A 204 has no body by definition, and HTTP forbids a Content-Length on it, even one of zero.
  EXPECT_EQ(res.count(bhttp::field::content_length), 0u);

  client.Send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n");
  res = client.Read(/*headRequest=*/true);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_length], "3");

  // The connection is still in step after the bodiless answers.
  client.Send(getRequest("/fast"));
  EXPECT_EQ(client.Read().body(), "fast");
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(testRoutes());
  RawClient client(server.Port());
  // Four requests in a single write. The first takes 300 ms while the second could be answered at
  // once, so a server that answered in order of completion would send "fast" first.
  client.Send(getRequest("/slow") + getRequest("/fast") + getRequest("/path/a%2Fb?q=1") +
              getRequest("/slow"));
  EXPECT_EQ(client.Read().body(), "slow");
  EXPECT_EQ(client.Read().body(), "fast");
  EXPECT_EQ(client.Read().body(), "/path/a%2Fb|a%2Fb|q=1");
  EXPECT_EQ(client.Read().body(), "slow");
}

TEST(ServerTest, ConnectionCloseAndHTTP10AreHonoured) {
  TestServer server(testRoutes());
  {
    RawClient client(server.Port());
    client.Send(getRequest("/ping", "Connection: close\r\n"));
    auto res = client.Read();
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    RawClient client(server.Port());
    // No Host line, which HTTP/1.0 allows; the same request marked 1.1 is answered 400 in a later
    // test. Without a keep-alive header the connection ends after the answer.
    client.Send("GET /ping HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.Read().body(), ".");
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    RawClient client(server.Port());
    client.Send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto res = client.Read();
    // An HTTP/1.0 client assumes a close unless the answer says otherwise, so the server has to
    // state that it keeps the connection.
    EXPECT_EQ(res[bhttp::field::connection], "keep-alive");
    client.Send(getRequest("/fast"));
    EXPECT_EQ(client.Read().body(), "fast");
  }
}

TEST(ServerTest, LargeHeadsUpToTheLimitAreServedLargerOnesGet431) {
  TestServer server(testRoutes());
  {
    RawClient client(server.Port());
    // A target of 921,606 bytes, six for "/path/" and 900 KiB of letters: near the default head
    // limit of 1,048,576 but below it.
    std::string longTarget = "/path/" + std::string(900 * 1024, 'a');
    client.Send(getRequest(longTarget));
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 200);
    // With a target of N bytes the answer holds the path (N), a bar, the wildcard (N - 6), a bar
    // and an empty query: 2N - 4, here 1,843,208.
    EXPECT_EQ(res.body().size(), 2 * longTarget.size() - 4);  // path, "|", wildcard, "|"
  }
  {
    RawClient client(server.Port());
    // The value alone is ten bytes longer than the default head limit, so the head is over it
    // whatever else it holds.
    client.Send(getRequest("/ping", "X-Big: " + std::string((1 << 20) + 10, 'b') + "\r\n"));
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 431);
    EXPECT_EQ(res.body(), "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST(ServerTest, AFieldValueBeyondTheParsersReachDropsOnlyItsConnection) {
  TestServer server(testRoutes());
  {
    RawClient client(server.Port());
    // 70 KiB is beyond the 64 KiB the parser takes for one field but far below the head limit of 1
    // MiB, so the request is not answered 431 but meets the parser's exception, which leaves the
    // I/O context's run().
    client.Send(getRequest("/ping", "X-Signature: " + std::string(70 * 1024, 's') + "\r\n"));
    EXPECT_TRUE(client.ServerClosed());
  }
  // The server's first connection lives on the context that also accepts, so the exception
  // interrupted the accept loop's own thread. That this second connection is taken shows that
  // runIo went back to running that context.
  RawClient next(server.Port());
  next.Send(getRequest("/ping"));
  EXPECT_EQ(next.Read().result_int(), 200);
}

TEST(ServerTest, BadRequestsAreAnswered400ByTheServer) {
  TestServer server(testRoutes());
  // In turn: an escape with digits that are not hexadecimal, an escape cut off after its percent
  // sign, an HTTP/1.1 request without Host, and a header line without a colon. Each needs a
  // connection of its own, because the server closes after the answer.
  for (std::string request :
       {getRequest("/path/a%zz"), getRequest("/path/%"), std::string("GET /ping HTTP/1.1\r\n\r\n"),
        std::string("GET /ping HTTP/1.1\r\nBad Header\r\n\r\n")}) {
    RawClient client(server.Port());
    client.Send(request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 400) << request;
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_FALSE(res[bhttp::field::date].empty());
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST(ServerTest, BodiesAreReadUpToTheLimitLargerOnesGet413) {
  ServerOptions options;
  options.maxBodyBytes = 1024;
  TestServer server(testRoutes(), options);
  RawClient client(server.Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.Read().body(), "hello");
  // No length is announced here, so the limit has to be applied while reading. One chunk of three
  // bytes is followed by the empty chunk that ends the body.
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "abc");

  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // An interim answer has no body and no length, so it is read like an answer to HEAD. The two
  // body bytes are sent only after it: a server that waited for them without answering 100 would
  // leave both sides waiting.
  auto cont = client.Read(/*headRequest=*/true);
  EXPECT_EQ(cont.result_int(), 100);
  client.Send("ok");
  EXPECT_EQ(client.Read().body(), "ok");

  // The announced length, 2000, is already over the limit of 1024. The connection is closed after
  // the 413 instead of being used for another request.
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'));
  EXPECT_EQ(client.Read().result_int(), 413);
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerTest, LinesOfAChunkedBodyCannotGrowTheReadBuffer) {
  ServerOptions options;
  options.maxHeaderBytes = 8 * 1024;  // the read buffer holds this and one read more
  options.readTimeout = 3s;           // without a cap the line would only end here
  TestServer server(testRoutes(), options);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Thirty-two times the head limit and without a line end, so a reader that looks for the end of
  // the line would go on buffering.
  const std::string endless(256 * 1024, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The first two never finish a chunk's size line, which makes the body malformed: 400. The third
  // has a complete body and runs over in the trailer, whose lines are header fields, so it gets
  // the status of an oversized head, 431.
  const Case cases[] = {
      {"chunk extension without end", head + "5;" + endless, 400},
      {"chunk size without end", head + std::string(256 * 1024, '0'), 400},
      {"trailer without end", head + "3\r\nabc\r\n0\r\nX-Trailer: " + endless, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.Port());
    client.Send(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(client.ServerClosed());
  }
}

// A POST handler that holds its request (and its body) until released.
struct HeldBody {
  // Set by the handler, and a promise takes one value, so each HeldBody serves a single /hold
  // request.
  std::promise<void> started;
  // Written by the test's thread and read by the handler on an I/O thread, hence atomic.
  std::atomic<bool> release{false};
};

// The handler keeps a reference to `held`, which must therefore outlive the server that runs it.
Handler holdingRoutes(HeldBody& held) {
  Router r;
  r.Post("/hold", [&held](Request& req, Response& res) -> net::awaitable<void> {
    held.started.set_value();
    for (auto waited = 0ms; waited < kClientPatience && !held.release; waited += 5ms) {
      co_await testing::SleepFor(5ms);
    }
    // The size is read after the wait, so the answer also shows that the body was still there all
    // the while.
    res.Write(std::to_string(req.body.size()));
  });
  r.Post("/echo", [](Request& req, Response& res) -> net::awaitable<void> {
    res.Write(std::to_string(req.body.size()));
    co_return;
  });
  return r.AsHandler();
}

TEST(ServerTest, BodiesHeldAtOnceAreBoundedAcrossConnections) {
  ServerOptions options;
  options.maxBodyBytes = 1 << 20;
  // One and a half MiB: room for one body of the largest size but not for two. With one held, the
  // second would bring the total to 2 MiB.
  options.maxBufferedBodyBytes = (3 << 20) / 2;
  HeldBody held;
  TestServer server(holdingRoutes(held), options);
  auto post = [](std::string_view path, std::size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", path, size,
                       std::string(size, 'b'));
  };
  RawClient holder(server.Port());
  holder.Send(post("/hold", 1 << 20));
  // Once the handler has started, the first body has been read in full and counts against the
  // budget. Sending the second request earlier would leave it to chance which of the two is
  // refused.
  ASSERT_EQ(held.started.get_future().wait_for(kClientPatience), std::future_status::ready);

  RawClient refused(server.Port());
  refused.Send(post("/echo", 1 << 20));
  auto res = refused.Read();
  // 503 and not 413: the body is within the limit for a single one, and only the total of all
  // connections is used up.
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_TRUE(refused.ServerClosed());

  held.release = true;
  EXPECT_EQ(holder.Read().body(), std::to_string(1 << 20));
  // The held body's share is back: the same request now fits.
  RawClient later(server.Port());
  later.Send(post("/echo", 1 << 20));
  EXPECT_EQ(later.Read().body(), std::to_string(1 << 20));
}

TEST(ServerTest, BeyondTheConnectionCapNewConnectionsWaitForAFreeOne) {
  ServerOptions options;
  options.maxConnections = 2;
  TestServer server(testRoutes(), options);
  RawClient first(server.Port());
  RawClient second(server.Port());
  // An answer on both connections proves that the server has accepted and counted them. Merely
  // connecting would not, as the kernel completes connections the server has yet to take.
  for (auto* client : {&first, &second}) {
    client->Send(getRequest("/ping"));
    EXPECT_EQ(client->Read().body(), ".");
  }
  RawClient third(server.Port());  // the kernel completes it; the server does not take it yet
  third.Send(getRequest("/fast"));
  EXPECT_FALSE(third.AnswerArrives(300ms));
  // The end of this connection lowers the count and cancels the timer the accept loop waits on.
  // The loop then takes the third from the listen queue, whose request has been waiting in the
  // socket since it was sent.
  first.Close();
  EXPECT_EQ(third.Read().body(), "fast");
}

TEST(ServerTest, ReadHeaderTimeOutClosesASlowClient) {
  ServerOptions options;
  options.readHeaderTimeout = 300ms;
  TestServer server(testRoutes(), options);
  RawClient client(server.Port());
  client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");  // the head never ends
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerTest, IdleTimeOutClosesAKeptAliveConnection) {
  ServerOptions options;
  options.idleTimeout = 300ms;
  TestServer server(testRoutes(), options);
  RawClient client(server.Port());
  client.Send(getRequest("/ping"));
  // The answer has to be read first: the idle time runs between requests, while a connection
  // without a first request falls under the head's time-out.
  EXPECT_EQ(client.Read().body(), ".");
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerTest, AFaultIsAnswered500AndTheConnectionStaysUsable) {
  TestServer server(testRoutes());
  RawClient client(server.Port());
  client.Send(getRequest("/boom"));
  EXPECT_EQ(client.Read().result_int(), 500);
  // On the same connection as the fault: the exception costs the client its answer but not the
  // connection.
  client.Send(getRequest("/ping"));
  EXPECT_EQ(client.Read().body(), ".");
}

TEST(ServerTest, AnAbortedResponseDropsTheConnectionButNotTheServer) {
  TestServer server(testRoutes());
  {
    RawClient client(server.Port());
    client.Send(getRequest("/abort"));
    // True only if not a single byte came before the close, so this also checks that the text
    // written before the abort was held back.
    EXPECT_TRUE(client.ServerClosed());
  }
  RawClient other(server.Port());
  other.Send(getRequest("/ping"));
  EXPECT_EQ(other.Read().body(), ".");
}

TEST(ServerTest, TheRequestContextEndsWhenTheClientLeaves) {
  std::promise<bool> ended;
  auto endedFuture = ended.get_future();
  HandlerStarts starts;
  TestServer server(testRoutes(&ended, &starts));
  RawClient client(server.Port());
  client.Send(getRequest("/wait"));
  // Closing before the request has reached its handler could mean that no handler ever runs, and
  // the promise would stay unset.
  ASSERT_TRUE(starts.WaitFor(1));
  client.Close();
  // Twice the patience, because the handler itself waits that long before giving up. A context
  // that does not end then shows as a false value below and not as a missing one.
  ASSERT_EQ(endedFuture.wait_for(kClientPatience * 2), std::future_status::ready);
  EXPECT_TRUE(endedFuture.get());
}

TEST(ServerTest, PassingTheWriteDeadlineEndsTheRequestAndTheConnection) {
  std::promise<bool> ended;
  auto endedFuture = ended.get_future();
  ServerOptions options;
  // The client stays connected throughout, so here only the deadline can end the context.
  options.writeTimeout = 300ms;
  TestServer server(testRoutes(&ended), options);
  RawClient client(server.Port());
  client.Send(getRequest("/wait"));
  ASSERT_EQ(endedFuture.wait_for(kClientPatience * 2), std::future_status::ready);
  EXPECT_TRUE(endedFuture.get());
  EXPECT_TRUE(client.ServerClosed()) << "no answer can be sent after the deadline";
}

// A body in a mapping of its own, as the cache serves large hits: bytes
// that differ page by page, so that a page sent twice, skipped or out of
// order shows.
std::shared_ptr<const core::MappedBuffer> mappedBody(std::size_t size) {
  auto body = std::make_shared<core::MappedBuffer>();
  // Room has to be reserved before bytes are written through Data(); Resize then sets the length
  // that View() covers.
  body->Reserve(size);
  // The first term alone repeats every 256 bytes and would make all pages of 4096 bytes alike. The
  // page number sets them apart: byte 0 is 0, while byte 4096 is 1. The pattern starts over after
  // 256 pages, which is 1 MiB.
  for (std::size_t i = 0; i < size; ++i) body->Data()[i] = static_cast<char>(i * 31 + i / 4096);
  body->Resize(size);
  return body;
}

Handler mappedRoute(std::shared_ptr<const core::MappedBuffer> body) {
  Router r;
  // One handler for both methods, so the length announced for HEAD comes from the same body that
  // GET sends. The captured pointer keeps the mapping alive as long as the route.
  Handler mapped = [body](Request&, Response& res) -> net::awaitable<void> {
    res.Header().Set("Content-Type", "application/octet-stream");
    res.WriteMapped(body, body->View());
    co_return;
  };
  r.Get("/mapped", mapped);
  r.Handle("HEAD", "/mapped", mapped);
  r.Get("/fast", [](Request&, Response& res) -> net::awaitable<void> {
    res.Write("fast");
    co_return;
  });
  return r.AsHandler();
}

TEST(MappedBodyTest, IsSentWhole) {
  // Below the size sent by reference, one page, several pipe loads.
  for (std::size_t size : {std::size_t{1000}, std::size_t{64 * 1024}, std::size_t{3 << 20} + 7}) {
    SCOPED_TRACE(size);
    auto body = mappedBody(size);
    TestServer server(mappedRoute(body));
    RawClient client(server.Port());
    client.Send(getRequest("/mapped"));
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(size));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, megabytes of them, on
    // a mismatch.
    EXPECT_TRUE(res.body() == body->View());
    client.Send("HEAD /mapped HTTP/1.1\r\nHost: x\r\n\r\n");
    res = client.Read(/*headRequest=*/true);
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(size));
    // Still in step: nothing of the body followed the head.
    client.Send(getRequest("/fast"));
    EXPECT_EQ(client.Read().body(), "fast");
  }
}

TEST(MappedBodyTest, WaitsForASlowReaderWithinTheWriteDeadline) {
  auto body = mappedBody(8 << 20);
  TestServer server(mappedRoute(body));
  // The small receive buffer, against 8 MiB of body, makes the server run out of room in its
  // socket and have to wait. The write time-out is left at 45 seconds, so the pause below stays
  // well within it.
  RawClient client(server.Port(), 64 * 1024);
  client.Send(getRequest("/mapped"));
  std::this_thread::sleep_for(200ms);  // the server's socket fills meanwhile
  auto res = client.Read();
  EXPECT_TRUE(res.body() == body->View());
  client.Send(getRequest("/fast"));
  EXPECT_EQ(client.Read().body(), "fast");
}

TEST(MappedBodyTest, AReaderThatStopsIsDroppedAtTheWriteDeadline) {
  auto body = mappedBody(12 << 20);
  ServerOptions options;
  options.writeTimeout = 300ms;
  TestServer server(mappedRoute(body), options);
  RawClient client(server.Port(), 64 * 1024);
  client.Send(getRequest("/mapped"));
  // Long past the deadline: a server still waiting would now send the rest.
  std::this_thread::sleep_for(1500ms);
  // The head announces 12 MiB and the stream ends before that, so the parser fails. Had the server
  // gone on waiting past its 300 ms, this read would drain the socket and get the body whole.
  EXPECT_THROW(client.Read(), std::runtime_error) << "the body was cut at the deadline";
}

TEST(MappedBodyTest, AReaderThatLeavesCostsOnlyItsConnection) {
  // This test process does not ignore SIGPIPE, as the service does: a
  // signal raised by sending to the closed connection would end it.
  auto body = mappedBody(12 << 20);
  TestServer server(mappedRoute(body));
  for (int i = 0; i < 3; ++i) {
    RawClient client(server.Port(), 64 * 1024);
    client.Send(getRequest("/mapped"));
    // Makes sure that the server has begun to send before the client goes, so that the close falls
    // in the middle of the body and not before the request is read.
    ASSERT_TRUE(client.AnswerArrives(kClientPatience));
    client.Close();  // unread bytes: the kernel resets the connection
  }
  RawClient next(server.Port());
  next.Send(getRequest("/fast"));
  EXPECT_EQ(next.Read().body(), "fast");
}

// A body that lies in a file after `kFileBodyOffset` bytes of something
// else, as a fetched asset lies after its stored head. Next hands out the
// same bytes from memory and counts its calls: a connection that cannot send
// from the file reads the body that way.
constexpr std::size_t kFileBodyOffset = 100;

class FileBody final : public BodySource {
 public:
  // `stored` bytes of `body` are in the file: fewer than the body's length
  // make a file that ends early.
  FileBody(const std::filesystem::path& path, std::string body, std::size_t stored)
      : body_(std::move(body)) {
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before it is opened below. The filler in front differs from the body's start, so
    // sending from offset 0 would show.
    std::ofstream(path, std::ios::binary)
        << std::string(kFileBodyOffset, 'h') << body_.substr(0, stored);
    // The open descriptor keeps the file readable even after its name has been removed, as
    // FileRoute does at its end.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The descriptor that Stretch hands out belongs to this object and is valid only as long as the
  // source lives.
  ~FileBody() override { ::close(fd_); }

  // Tells where the body begins but not how much of it the file holds. The length is the one given
  // to WriteStream, which is how a file can turn out too short.
  std::optional<FileStretch> Stretch() const override { return FileStretch{fd_, kFileBodyOffset}; }
  net::awaitable<core::Result<BodyChunk>> Next() override {
    ++nextCalls;
    // Up to 64 KiB at a time, as a view into `body_` and not a copy. A body of 1 MiB and 7 bytes
    // comes as sixteen full pieces, one of 7 bytes, and empty ones from then on.
    const std::string_view piece = std::string_view(body_).substr(sent_, 64 * 1024);
    sent_ += piece.size();
    co_return BodyChunk{nullptr, piece};
  }
  const std::string& Body() const { return body_; }

  // Raised on an I/O thread and read by the test's thread, hence atomic.
  std::atomic<int> nextCalls{0};

 private:
  const std::string body_;
  std::size_t sent_ = 0;
  int fd_ = -1;
};

// Each request gets a fresh source over a file of `stored` bytes of `body`.
struct FileRoute {
  FileRoute(std::size_t size, std::size_t stored) : body(size, '\0'), stored(stored) {
    // The same pattern as in mappedBody, so that pages sent twice or out of order show.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
  }

  Handler AsHandler() {
    Router r;
    // Captures the route itself, so a FileRoute must be declared before the server that uses its
    // handler and outlive it.
    Handler file = [this](Request&, Response& res) -> net::awaitable<void> {
      auto source = std::make_shared<FileBody>(path, body, stored);
      // Each request replaces it, HEAD included, so a test must look at a source's count before it
      // sends the next request for the file.
      last = source;
      res.Header().Set("Content-Type", "application/octet-stream");
      res.WriteHeader(200);
      // Announces the length of the whole body even when the file holds less of it. The early-end
      // test is built on this difference.
      res.WriteStream(body.size(), source);
      co_return;
    };
    r.Get("/file", file);
    r.Handle("HEAD", "/file", file);
    r.Get("/fast", [](Request&, Response& res) -> net::awaitable<void> {
      res.Write("fast");
      co_return;
    });
    return r.AsHandler();
  }

  ~FileRoute() { std::filesystem::remove(path); }

  // Must stay declared before `path`, whose initializer uses the body's size: members are
  // initialized in the order of their declaration.
  std::string body;
  std::size_t stored;
  // The process id keeps test processes running side by side apart, and the size keeps routes of
  // different sizes apart.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     fmt::format("file-body-{}-{}", ::getpid(), body.size());
  std::shared_ptr<FileBody> last;
};

TEST(FileBodyTest, IsSentFromTheFileWholeAndTheConnectionStaysInStep) {
  // Less than one segment, and several socket buffers' worth.
  for (std::size_t size : {std::size_t{1000}, std::size_t{3 << 20} + 7}) {
    SCOPED_TRACE(size);
    FileRoute route(size, size);
    TestServer server(route.AsHandler());
    RawClient client(server.Port(), 64 * 1024);
    client.Send(getRequest("/file"));
    auto res = client.Read();
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(size));
    EXPECT_TRUE(res.body() == route.body);
    // Checked before the HEAD request, which would put a fresh source with a count of zero in its
    // place and make the check pass for nothing.
    EXPECT_EQ(route.last->nextCalls, 0) << "sent from the file, not asked for in pieces";
    client.Send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
    res = client.Read(/*headRequest=*/true);
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(size));
    client.Send(getRequest("/fast"));
    EXPECT_EQ(client.Read().body(), "fast");
  }
}

TEST(FileBodyTest, AFileThatEndsEarlyCutsTheResponseShort) {
  // The head promises 300,000 bytes and the file holds 200,000 after its offset, so the last
  // 100,000 can never be sent.
  FileRoute route(300'000, 200'000);
  // Only a cut closes the connection within the client's patience: a server
  // that took the short file for the whole body would keep it open.
  ServerOptions options;
  options.idleTimeout = std::chrono::minutes(10);
  options.writeTimeout = std::chrono::minutes(10);
  TestServer server(route.AsHandler(), options);
  RawClient client(server.Port());
  client.Send(getRequest("/file"));
  const auto got = client.ReadUntilClosed(kClientPatience);
  ASSERT_TRUE(got) << "the connection stayed open";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200"));
  // Matched against the raw bytes because a parser would only report the missing rest. The end of
  // what came must be the last byte the file held.
  EXPECT_TRUE(got->ends_with(route.body.substr(0, 200'000))) << "all the file held, then the close";
  RawClient next(server.Port());
  next.Send(getRequest("/fast"));
  EXPECT_EQ(next.Read().body(), "fast");
}

TEST(ServerTest, CloseEndsServeWithServerClosed) {
  TestServer server(testRoutes());
  RawClient idle(server.Port());
  // Answered once and then left open, so that Close meets a live connection waiting for its next
  // request.
  idle.Send(getRequest("/ping"));
  idle.Read();
  server.Get().Close();
  EXPECT_TRUE(server.Wait().Is(ErrServerClosed()));
  EXPECT_TRUE(idle.ServerClosed());
}

// Each connection keeps one I/O thread for its whole life, so that its
// parts need no lock against each other, even across a hop to the disk pool
// and back (as a cache lookup makes); connections take the threads in turn.
TEST(ServerTest, EachConnectionKeepsOneThreadAndConnectionsTakeTheThreadsInTurn) {
  Handler threadsSeen = [](Request&, Response& res) -> net::awaitable<void> {
    std::ostringstream seen;
    seen << std::this_thread::get_id();
    auto onDisk = [] { return 0; };
    // The coroutine leaves its I/O thread here. The second id shows which thread it resumes on;
    // staying on the disk pool's thread would make the two differ.
    co_await core::Offload(core::DiskPool(), onDisk);
    seen << ' ' << std::this_thread::get_id();
    res.Write(seen.str());
  };
  TestServer server(threadsSeen);  // two I/O threads
  std::vector<std::unique_ptr<RawClient>> clients;
  // Opened one after another, so they are accepted in this order and take the two contexts as 0,
  // 1, 0, 1.
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawClient>(server.Port()));
  std::vector<std::string> threadOf(clients.size());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i]->Send(getRequest("/"));
      std::istringstream seen(clients[i]->Read().body());
      std::string before, after;
      seen >> before >> after;
      EXPECT_EQ(before, after) << "connection " << i << " resumed on another thread";
      // The first round records the thread of each connection, and the two later rounds compare
      // against it.
      if (round == 0) threadOf[i] = before;
      EXPECT_EQ(before, threadOf[i]) << "connection " << i << " moved to another thread";
    }
  }
  // With two threads taken in turn, neighbours differ and every second connection shares a thread.
  EXPECT_NE(threadOf[0], threadOf[1]);
  EXPECT_EQ(threadOf[0], threadOf[2]);
  EXPECT_EQ(threadOf[1], threadOf[3]);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndFinishesBusyOnes) {
  HandlerStarts starts;
  TestServer server(testRoutes(nullptr, &starts));
  RawClient idle(server.Port());
  idle.Send(getRequest("/ping"));
  idle.Read();
  RawClient busy(server.Port());
  busy.Send(getRequest("/slow"));
  ASSERT_TRUE(starts.WaitFor(1)) << "a busy connection is one whose request is in its handler";
  // Blocks until both connections have ended, which takes about as long as the rest of /slow's 300
  // ms. It has a value only if nothing had to be cut off. The busy answer waits in the client's
  // socket until it is read below.
  EXPECT_TRUE(server.Get().Shutdown(kClientPatience).has_value());
  auto res = busy.Read();
  EXPECT_EQ(res.body(), "slow");
  // The draining began while the handler was running, and the answer tells the client not to send
  // another request here.
  EXPECT_EQ(res[bhttp::field::connection], "close");
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_TRUE(server.Wait().Is(ErrServerClosed()));
}

// A throwaway key pair for "localhost", made with the openssl tool.
class TlsServerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one key pair. The key is left without a
  // passphrase, since nobody could be asked for one.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("http_server_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=localhost -days 1 -keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
        dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    cert_ = core::ReadFile(dir_ / "cert.pem").value();
    key_ = core::ReadFile(dir_ / "key.pem").value();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Connects, offers `alpn`, and returns the stream after the handshake. A
  // `receiveBuffer` caps the kernel's buffer as for RawClient.
  static std::unique_ptr<beast::ssl_stream<Tcp::socket>> connect(net::io_context& ioc,
                                                                 net::ssl::context& ctx,
                                                                 std::uint16_t port,
                                                                 std::string_view alpn,
                                                                 int receiveBuffer = 0) {
    auto stream = std::make_unique<beast::ssl_stream<Tcp::socket>>(ioc, ctx);
    auto& socket = beast::get_lowest_layer(*stream);
    socket.open(Tcp::v4());
    // Set before connect for the same reason as in RawClient: the handshake fixes the window
    // scale.
    if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    socket.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    setReceiveTimeout(beast::get_lowest_layer(*stream).native_handle());
    SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
    // The list is in wire form, each name preceded by its length in one byte: "\x08http/1.1" is an
    // 8 and eight letters. The hexadecimal escape ends there because "h" is not a hexadecimal
    // digit. An empty list leaves ALPN out of the handshake.
    SSL_set_alpn_protos(stream->native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
    // Blocks, and throws on failure, so a refused certificate ends the test here and not at the
    // first read.
    stream->handshake(net::ssl::stream_base::client);
    return stream;
  }

  net::ssl::context clientContext() {
    net::ssl::context ctx(net::ssl::context::tls_client);
    // The certificate is self-signed and so serves as its own authority. With verify_peer the
    // handshake succeeds only if the server presents a chain that leads to it.
    ctx.add_certificate_authority(net::buffer(cert_));
    ctx.set_verify_mode(net::ssl::verify_peer);
    return ctx;
  }

  static inline std::filesystem::path dir_;
  static inline std::string cert_;
  static inline std::string key_;
};

TEST_F(TlsServerTest, ServesHTTP11OverTLSWithKeepAlive) {
  auto tls = NewTLSContext(cert_, key_);
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  TestServer server(testRoutes(), {}, *tls);
  net::io_context ioc;
  auto clientCtx = clientContext();
  auto stream = connect(ioc, clientCtx, server.Port(), "\x08http/1.1");
  // Shared by all exchanges on the stream, since a read may take in more than the response being
  // parsed.
  beast::flat_buffer buffer;
  for (const char* target : {"/ping", "/fast", "/slow"}) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(*stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(*stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200) << target;
    EXPECT_FALSE(res[bhttp::field::date].empty());
  }
  // The head shares its record with the body's first bytes: bodies that end
  // before, at and past that record's end arrive whole.
  for (std::size_t size : {1u, 16'000u, 16'384u, 16'385u, 70'000u}) {
    std::string body(size, '\0');
    // The period of 23 does not divide the record size of 16,384, so a shift by a whole record
    // shows: byte 0 is "a" and byte 16,384 is "i".
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/echo", 11);
    req.set(bhttp::field::host, "localhost");
    req.body() = body;
    // Sets Content-Length from the body. Without it the server could not tell where the request
    // ends.
    req.prepare_payload();
    bhttp::write(*stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(*stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200) << size;
    EXPECT_TRUE(res.body() == body) << size;
  }
}

// Large bodies leave in batches of many records per socket write.
TEST_F(TlsServerTest, LargeBodiesArriveWholeAndTheStreamStaysInStep) {
  auto tls = NewTLSContext(cert_, key_);
  ASSERT_TRUE(tls.has_value());
  // One batch's worth and a byte, several batches ending mid-record.
  for (std::size_t size : {std::size_t{256 * 1024} + 1, std::size_t{3 << 20} + 7}) {
    SCOPED_TRACE(size);
    auto body = mappedBody(size);
    TestServer server(mappedRoute(body), {}, *tls);
    net::io_context ioc;
    auto clientCtx = clientContext();
    auto stream = connect(ioc, clientCtx, server.Port(), "\x08http/1.1");
    beast::flat_buffer buffer;
    // Each exchange needs a fresh parser, as one parser takes one message, while the buffer
    // carries over. With `close` set the server ends the TLS stream after its answer, which the
    // read at the end looks for.
    auto exchange = [&](bhttp::verb method, std::string_view target, bool close = false) {
      bhttp::request<bhttp::string_body> req(method, target, 11);
      req.set(bhttp::field::host, "localhost");
      if (close) req.set(bhttp::field::connection, "close");
      bhttp::write(*stream, req);
      bhttp::response_parser<bhttp::string_body> parser;
      parser.skip(method == bhttp::verb::head);
      parser.body_limit(16 << 20);
      bhttp::read(*stream, buffer, parser);
      return parser.release();
    };
    auto res = exchange(bhttp::verb::get, "/mapped");
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(size));
    EXPECT_TRUE(res.body() == body->View());
    res = exchange(bhttp::verb::head, "/mapped");
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(size));
    res = exchange(bhttp::verb::get, "/mapped", /*close=*/true);
    EXPECT_TRUE(res.body() == body->View());
    // The stream's own TLS is back in place for its close_notify: the end
    // reads as a clean end, not a truncated stream.
    char byte;
    beast::error_code ec;
    stream->read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof) << ec.message();
  }
}

TEST_F(TlsServerTest, ABodyInAFileIsAskedForInPieces) {
  auto tls = NewTLSContext(cert_, key_);
  ASSERT_TRUE(tls.has_value());
  FileRoute route((1 << 20) + 7, (1 << 20) + 7);
  TestServer server(route.AsHandler(), {}, *tls);
  net::io_context ioc;
  auto clientCtx = clientContext();
  auto stream = connect(ioc, clientCtx, server.Port(), "\x08http/1.1");
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/file", 11);
  req.set(bhttp::field::host, "localhost");
  bhttp::write(*stream, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(16 << 20);
  bhttp::read(*stream, buffer, parser);
  EXPECT_TRUE(parser.get().body() == route.body);
  // Over TLS the bytes have to pass through this process to be encrypted, so the descriptor is of
  // no use and the body is fetched through Next.
  EXPECT_GT(route.last->nextCalls, 0);
}

TEST_F(TlsServerTest, ASlowReaderGetsAllAndAStoppedOneIsDroppedAtTheWriteDeadline) {
  auto tls = NewTLSContext(cert_, key_);
  ASSERT_TRUE(tls.has_value());
  auto body = mappedBody(12 << 20);
  net::io_context ioc;
  auto clientCtx = clientContext();
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/mapped", 11);
  req.set(bhttp::field::host, "localhost");
  // Reports its error through `ec` because the two uses want opposite outcomes. The buffer can be
  // local: each stream is read for one response only.
  auto readResponse = [](beast::ssl_stream<Tcp::socket>& stream, beast::error_code& ec) {
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(16 << 20);
    bhttp::read(stream, buffer, parser, ec);
    return parser.release();
  };
  {
    TestServer server(mappedRoute(body), {}, *tls);
    auto slow = connect(ioc, clientCtx, server.Port(), "\x08http/1.1", 64 * 1024);
    bhttp::write(*slow, req);
    std::this_thread::sleep_for(200ms);  // the server's socket fills meanwhile
    beast::error_code ec;
    auto res = readResponse(*slow, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(res.body() == body->View());
  }
  ServerOptions options;
  options.writeTimeout = 300ms;
  TestServer server(mappedRoute(body), options, *tls);
  auto stopped = connect(ioc, clientCtx, server.Port(), "\x08http/1.1", 64 * 1024);
  bhttp::write(*stopped, req);
  // Long past the deadline: a server still waiting would now send the rest.
  std::this_thread::sleep_for(1500ms);
  beast::error_code ec;
  readResponse(*stopped, ec);
  // Any error will do: the cut may show as a truncated TLS stream or as a reset, depending on what
  // the kernel still held.
  EXPECT_TRUE(ec) << "the body was cut at the deadline";
}

TEST_F(TlsServerTest, AProtocolAddedForALPNGetsItsOwnSession) {
  auto tls = NewTLSContext(cert_, key_);
  ASSERT_TRUE(tls.has_value());
  TestServer server(testRoutes(), {}, *tls, [](Server& s) {
    s.AddTlsProtocol("x-test", [](TlsStream& stream, SessionEnv&) -> net::awaitable<void> {
      // The text is a literal and so outlives the suspension of the write, which keeps only a
      // pointer to it.
      co_await net::async_write(stream, net::buffer(std::string_view("x-test session\n")),
                                net::use_awaitable);
      // The result is taken as a value and ignored, so a client that leaves without its own
      // close_notify does not make the session throw.
      co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
    });
  });
  net::io_context ioc;
  auto clientCtx = clientContext();
  {
    // The client lists http/1.1 first and still gets x-test: the server walks its own list, where
    // added protocols come before http/1.1, and takes the first name that the client offers too.
    auto stream = connect(ioc, clientCtx, server.Port(), "\x08http/1.1\x06x-test");
    // Exactly the length of the session's line, 15 bytes, because net::read waits until the buffer
    // is full.
    std::string got(15, '\0');
    net::read(*stream, net::buffer(got));
    EXPECT_EQ(got, "x-test session\n");
  }
  {
    // A client without ALPN gets HTTP/1.1.
    auto stream = connect(ioc, clientCtx, server.Port(), "");
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/ping", 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(*stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(*stream, buffer, res);
    EXPECT_EQ(res.body(), ".");
  }
}

TEST_F(TlsServerTest, KeyPairErrorsAreValues) {
  EXPECT_FALSE(NewTLSContext("not a certificate", key_).has_value());
  EXPECT_FALSE(NewTLSContext(cert_, "not a key").has_value());
  // A sound key on the same curve that does not belong to the certificate, so that nothing but the
  // pairing can fail.
  ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 "
                                    "-out {}/other.pem 2>/dev/null",
                                    dir_.string())
                            .c_str()),
            0);
  auto mismatched = NewTLSContext(cert_, core::ReadFile(dir_ / "other.pem").value());
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().Message(),
            "tls: failed to load private key: key values mismatch (x509 certificate routines)");
}

TEST(ListenTest, BindErrorsAreValuesAndAddressesAreParsed) {
  net::io_context ioc;
  auto first = Listen(ioc.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  // The address with the port the system chose. `first` stays open, so binding the same address
  // again must fail.
  std::string taken = FormatEndpoint(first->local_endpoint());
  auto second = Listen(ioc.get_executor(), taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            fmt::format("listen tcp {}: bind: Address already in use", taken));
  EXPECT_FALSE(Listen(ioc.get_executor(), "no-port").has_value());
  // An IPv6 address without brackets is ambiguous, as the last group could be a port or part of
  // the address, so it is refused and not guessed at.
  EXPECT_FALSE(Listen(ioc.get_executor(), "::1:80").has_value());
  // An empty host is accepted, unlike a missing port.
  auto any = Listen(ioc.get_executor(), ":0");
  ASSERT_TRUE(any.has_value()) << any.error().Message();
}

}  // namespace
}  // namespace http
