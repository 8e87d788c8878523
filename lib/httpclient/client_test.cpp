// Get through the process-wide client against real origins on loopback.

#include "lib/httpclient/client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <thread>

#include "config/config.hpp"
#include "lib/httpclient/test_origin.hpp"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testing::OriginReply;
using testing::OriginRequest;
using testing::RefusingPort;
using testing::TestOrigin;
using Clock = std::chrono::steady_clock;

// The retry lines of the plain process log, without their time stamps.
std::vector<std::string> retryLines(const std::string& captured) {
  constexpr std::string_view kPrefix = "HTTP Request failed. attempt: ";
  // Only the length of the sample stamp matters: 20 characters, its closing blank included.
  constexpr size_t kStamp = std::string_view("2006/01/02 15:04:05 ").size();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < captured.size()) {
    size_t end = captured.find('\n', pos);
    // A last line without a newline still counts; `pos` then passes the end and the loop stops.
    if (end == std::string::npos) end = captured.size();
    std::string_view line(captured.data() + pos, end - pos);
    // The length test comes first, so that the indexes and substr stay inside the line. In
    // "2006/01/02 15:04:05 " the slashes stand at 4 and 7 and the first colon at 13; other output
    // on stderr is passed over.
    if (line.size() > kStamp && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
        line.substr(kStamp).starts_with(kPrefix)) {
      lines.emplace_back(line.substr(kStamp));
    }
    pos = end + 1;
  }
  return lines;
}

// Compresses in one deflate call: deflateBound gives room for the worst case, so Z_FINISH can
// complete, and the text is then cut to the bytes written. Adding 16 to MAX_WBITS makes zlib write
// a gzip wrapper instead of its own.
std::string gzipOf(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

auto bg() { return core::Context::Background(); }

TEST(Get, NotFoundIsAnAnswerNotAFailure) {
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(404, "Not Found", "gone")}; });
  ::testing::internal::CaptureStderr();
  auto r = Get(bg(), origin.Url("/missing.png"));
  auto captured = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->body, "gone");
  // A retry would have raised this count.
  EXPECT_EQ(origin.Requests(), 1);
  EXPECT_TRUE(retryLines(captured).empty()) << captured;
}

TEST(Get, SendsItsOwnUserAgentAndTheGzipOfferOnly) {
  OriginRequest seen;
  TestOrigin origin([&](const OriginRequest& req) {
    // Copied before the reply goes out, so the copy is complete once Get has returned.
    seen = req;
    return OriginReply{TestOrigin::Reply(200, "OK", "x")};
  });
  ASSERT_TRUE(Get(bg(), origin.Url("/ua")));
  EXPECT_EQ(seen.headers["user-agent"], "assets-proxy/" + config::VERSION);
  EXPECT_EQ(seen.headers["accept-encoding"], "gzip");
  EXPECT_FALSE(seen.headers.contains("cookie"));
}

// Every attempt fails the same way: five lines, the full back-off, then the
// give-up error.
TEST(Get, FailingRequestGivesUpAfterFiveAttemptsAndTheWholeBackOff) {
  // Two unlike causes, a refused connection and a scheme the client does not speak, must lead to
  // the same retries.
  RefusingPort refusing;
  for (const std::string& uri : {"http://127.0.0.1:" + std::to_string(refusing.Port()) + "/asset",
                                 std::string("ftp://127.0.0.1/asset")}) {
    ::testing::internal::CaptureStderr();
    auto start = Clock::now();
    auto r = Get(bg(), uri);
    auto elapsed = Clock::now() - start;
    auto lines = retryLines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().Message(), "HTTP request failed. gave up after 5 attempts.");
    // 50 + 100 + 200 + 400 + 800 = 1550 ms: the wait after the fifth failure runs too, before the
    // give-up error is returned.
    EXPECT_GE(elapsed, 1550ms) << uri;
    ASSERT_EQ(lines.size(), 5u) << uri;
    const char* waits[] = {"50ms", "100ms", "200ms", "400ms", "800ms"};
    for (int i = 0; i < 5; ++i) {
      // The operation counts its attempts from 0, the log from 1.
      EXPECT_TRUE(lines[i].starts_with("HTTP Request failed. attempt: " + std::to_string(i + 1) + "; failure: "))
          << lines[i];
      EXPECT_TRUE(lines[i].ends_with(std::string("; waiting ") + waits[i] + "...")) << lines[i];
    }
    if (uri.starts_with("ftp")) {
      EXPECT_NE(lines[0].find("unsupported protocol scheme \"ftp\""), std::string::npos) << lines[0];
    }
  }
}

// The context is asked at the start of an attempt, but the timer between attempts does not look at
// it, so the full 1550 ms pass here as well.
TEST(Get, EndedContextFailsEveryAttemptButTheWaitsStillRun) {
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "x")}; });
  auto ctx = core::Context::WithCancel(bg());
  ctx->Cancel();
  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  auto r = Get(ctx, origin.Url("/x"));
  auto elapsed = Clock::now() - start;
  auto lines = retryLines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(r);
  EXPECT_GE(elapsed, 1550ms);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("failure: context canceled;"), std::string::npos) << lines[0];
  // Attempt finds the context ended before it starts a round trip, so nothing is sent.
  EXPECT_EQ(origin.Requests(), 0);
}

TEST(Get, ContextDeadlineEndsAnAttemptThatIsWaitingForItsHead) {
  // The deadline leaves the request ample time to leave on a loaded machine,
  // and falls well before both the head and the head's time-out (5 s).
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "x"), 3s}; });
  auto ctx = core::Context::WithTimeout(bg(), 1s);
  ::testing::internal::CaptureStderr();
  auto r = Get(ctx, origin.Url("/slow"));
  auto lines = retryLines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(r);
  // The first attempt is cut off after 1 s while the origin holds its reply for 3 s. The other
  // four find the deadline already passed and send nothing, which is why five lines go with a
  // single request.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("failure: context deadline exceeded;"), std::string::npos) << lines[0];
  // The origin counts a request once its thread has read it, which a loaded
  // machine may delay past the client's return.
  for (int i = 0; i < 100 && origin.Requests() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(origin.Requests(), 1);
}

TEST(Get, HeadLaterThanFiveSecondsFailsTheAttempt) {
  std::atomic<int> calls{0};
  TestOrigin origin([&](const OriginRequest&) {
    // Only the first request is held beyond the 5 s allowed for a head. The second is answered at
    // once, so Get succeeds with one failure logged.
    auto delay = ++calls == 1 ? 6500ms : 0ms;
    return OriginReply{TestOrigin::Reply(200, "OK", "late"), delay};
  });
  ::testing::internal::CaptureStderr();
  auto r = Get(bg(), origin.Url("/late"));
  auto lines = retryLines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "late");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("timeout awaiting response headers"), std::string::npos) << lines[0];
}

TEST(Get, GzipBodyIsDecodedAndItsEncodingAndLengthAreGone) {
  std::string plain(100000, 'a');
  // Every seventh byte is changed, which breaks up the run of 'a': offsets 0, 7, 14, 21 and 28
  // become a, h, o, v and c.
  for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
  std::string packed = gzipOf(plain);
  TestOrigin origin([&](const OriginRequest&) {
    return OriginReply{TestOrigin::Reply(200, "OK", packed, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n")};
  });
  auto r = Get(bg(), origin.Url("/packed"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, plain);
  EXPECT_TRUE(r->uncompressed);
  // The announced length was that of the packed bytes and would be wrong for the decoded body, so
  // it is gone from the field and from the header map alike, while other headers stay.
  EXPECT_FALSE(r->contentLength);
  EXPECT_FALSE(r->header.contains("Content-Encoding"));
  EXPECT_FALSE(r->header.contains("Content-Length"));
  EXPECT_EQ(r->header.at("Content-Type"), std::vector<std::string>{"text/plain"});
}

TEST(Get, FramingReachesTheCaller) {
  TestOrigin origin([](const OriginRequest& req) {
    if (req.target == "/chunked") {
      return OriginReply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n"};
    }
    // With neither a length nor chunks, the body of an HTTP/1.1 response ends where the connection
    // closes.
    return OriginReply{"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\nuntil close", 0ms, true};
  });
  auto chunked = Get(bg(), origin.Url("/chunked"));
  ASSERT_TRUE(chunked) << chunked.error().Message();
  EXPECT_EQ(chunked->body, "hello world");
  EXPECT_TRUE(chunked->chunked);
  EXPECT_FALSE(chunked->close);
  // The names come from the Trailer header, the values from the fields after the zero chunk; the
  // two are kept apart.
  EXPECT_EQ(chunked->trailerNames, std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(chunked->trailer["X-Sum"], std::vector<std::string>{"42"});

  auto closing = Get(bg(), origin.Url("/close"));
  ASSERT_TRUE(closing) << closing.error().Message();
  EXPECT_EQ(closing->body, "until close");
  EXPECT_TRUE(closing->close);
  // Unknown is an empty optional, not 0; a reply that announces an empty body gives 0.
  EXPECT_FALSE(closing->contentLength);
}

// A body cut short is an error, never a short body; it is not retried.
TEST(Get, TruncatedBodyIsAnError) {
  TestOrigin origin([](const OriginRequest& req) {
    // Four bytes arrive of the ten announced.
    if (req.target == "/length") return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", 0ms, true};
    if (req.target == "/chunked") {
      // The one chunk is whole, but the zero chunk that ends a chunked body is not there.
      return OriginReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n", 0ms, true};
    }
    // This body is framed by the close alone, so to HTTP it looks complete; only the gzip stream,
    // cut to half its bytes, shows that something is lacking.
    std::string packed = gzipOf(std::string(5000, 'z'));
    packed.resize(packed.size() / 2);
    return OriginReply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed, 0ms, true};
  });
  for (const char* path : {"/length", "/chunked", "/gzip"}) {
    ::testing::internal::CaptureStderr();
    auto r = Get(bg(), origin.Url(path));
    auto lines = retryLines(::testing::internal::GetCapturedStderr());
    EXPECT_FALSE(r) << path;
    // The final head had arrived, so the error goes straight to the caller and no retry line is
    // written.
    EXPECT_TRUE(lines.empty()) << path;
  }
  EXPECT_EQ(origin.Requests(), 3);
}

TEST(Get, FollowsTenRedirectsAndRefusesTheEleventh) {
  TestOrigin origin([](const OriginRequest& req) {
    // Drops "/r/" and reads how many redirects are left: /r/2 leads to /r/1, then to /r/0, which
    // answers 200.
    int left = std::stoi(req.target.substr(3));
    if (left == 0) return OriginReply{TestOrigin::Reply(200, "OK", "arrived")};
    return OriginReply{TestOrigin::Reply(302, "Found", "", "Location: /r/" + std::to_string(left - 1) + "\r\n")};
  });
  auto ten = Get(bg(), origin.Url("/r/10"));
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->body, "arrived");
  // Ten redirects and the final answer make eleven requests.
  EXPECT_EQ(origin.Requests(), 11);

  ::testing::internal::CaptureStderr();
  auto eleven = Get(bg(), origin.Url("/r/11"));
  auto lines = retryLines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(eleven);
  // From /r/11 the tenth redirect reaches /r/1, whose answer is the eleventh and is refused. That
  // counts as a failed attempt, and each retry starts again from /r/11.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("stopped after 10 redirects"), std::string::npos) << lines[0];
}

TEST(Get, RedirectToAnotherSchemeFails) {
  TestOrigin origin([](const OriginRequest&) {
    return OriginReply{TestOrigin::Reply(301, "Moved", "", "Location: ftp://127.0.0.1/etc/passwd\r\n")};
  });
  ::testing::internal::CaptureStderr();
  auto r = Get(bg(), origin.Url("/to-file"));
  auto lines = retryLines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(r);
  // A redirect's head is not the final one, so this failure is still retried.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("unsupported protocol scheme \"ftp\""), std::string::npos) << lines[0];
}

TEST(Get, ProxySettingsOfTheEnvironmentAreIgnored) {
  // A client that obeyed these variables would be sent to a port that refuses it.
  RefusingPort proxy;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxyUrl.c_str(), 1);
  std::string target;
  TestOrigin origin([&](const OriginRequest& req) {
    target = req.target;
    return OriginReply{TestOrigin::Reply(200, "OK", "direct")};
  });
  auto r = Get(bg(), origin.Url("/direct"));
  // Cleared before the first assertion, since a failing ASSERT_TRUE leaves the test at once and
  // the variables would stay set for the tests after it.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "direct");
  // A request through a proxy would carry the whole URL here instead of the path.
  EXPECT_EQ(target, "/direct");
}

TEST(Get, SendsExactlyThePartsItWasGivenWithBlanksEscaped) {
  std::string target;
  TestOrigin origin([&](const OriginRequest& req) {
    target = req.target;
    return OriginReply{TestOrigin::Reply(200, "OK", "")};
  });
  // Filled in field by field, so Url::Parse plays no part. Only the blank may change on the way
  // out: ".." must not be resolved, nor %41 decoded to "A".
  Url url{.scheme = "http", .host = "127.0.0.1", .port = std::to_string(origin.Port()),
          .path = "/assets/a b/../%41.png", .rawQuery = "v=1"};
  auto r = Get(bg(), url);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(target, "/assets/a%20b/../%41.png?v=1");
  EXPECT_EQ(r->contentLength, 0);
}

TEST(Get, TwoHundredConcurrentGetsHoldAtMostFiftyConnections) {
  // The 20 ms delay keeps connections busy, so that callers overlap and press against the pool's
  // limit.
  TestOrigin origin([](const OriginRequest&) { return OriginReply{TestOrigin::Reply(200, "OK", "busy"), 20ms}; });
  constexpr int kCallers = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs. Each Get drives
    // its own io_context, but all share the process-wide pool.
    callers.emplace_back([&, i] {
      auto r = Get(bg(), origin.Url("/c/" + std::to_string(i)));
      if (r && r->statusCode == 200 && r->body == "busy") ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, kCallers);
  EXPECT_LE(origin.MaxOpenConnections(), 50);
  // Without this a client that sent the requests one after another would pass too.
  EXPECT_GT(origin.MaxOpenConnections(), 1);
  // Callers that had to wait for a connection were served without a failed attempt being sent
  // again.
  EXPECT_EQ(origin.Requests(), kCallers);
}

// A sink that cannot take the body, the way an allocation fails under an
// address-space limit.
class FailingSink final : public BodySink {
 public:
  // Accepts the head, so the failure falls after the body has begun, where no retry is allowed.
  core::Status Begin(const Response&) override { return {}; }
  // Throws instead of returning an error. The inherited Room offers nothing, so the body has to
  // come through Write, on the network thread that other fetches share.
  core::Status Write(std::string_view) override { throw std::bad_alloc(); }
};

TEST(AsyncGet, AnAllocationFailureFailsThatRequestOnly) {
  TestOrigin origin([](const OriginRequest& r) {
    // The target at the end tells the two bodies apart.
    return OriginReply{TestOrigin::Reply(200, "OK", std::string(100000, 'b') + r.target)};
  });
  boost::asio::io_context io;
  std::optional<core::Result<Response>> failed;
  std::optional<core::Result<Response>> fine;
  auto collector = std::make_shared<BodyCollector>();
  AsyncGet(io.get_executor(), bg(), origin.Url("/a"), std::make_shared<FailingSink>(), {},
           [&](core::Result<Response> r) { failed = std::move(r); });
  AsyncGet(io.get_executor(), bg(), origin.Url("/b"), collector, {},
           [&](core::Result<Response> r) { fine = std::move(r); });
  // Returns once both fetches have reported: each operation holds tracked work on this loop while
  // the pool's thread has its request.
  io.run();
  ASSERT_TRUE(failed && fine);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().Message().find("out of memory"), std::string::npos) << failed->error().Message();
  ASSERT_TRUE(*fine) << fine->error().Message();
  // The body went to the sink; the response given to the callback carries none.
  EXPECT_EQ(collector->Take(), std::string(100000, 'b') + "/b");
  EXPECT_EQ(origin.Requests(), 2) << "a failure once the body began is not retried";
}

}  // namespace
}  // namespace httpclient
