/*
 * Tests the request log by running real handler chains on a local io_context and reading what the
 * logger wrote. Most tests build a logger over a CapturedOutput, make a request, pass both to
 * serve with a small handler, and then parse the captured lines as JSON. serve places a
 * stand-alone recovery step inside the request logger, so faults and aborts take the path through
 * RecordFault or the rethrow before the response entry is written. The last two tests call
 * PrepareHeaders and BodyCapture directly.
 */
#include "lib/log/request_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/fault_text.hpp"
#include "lib/log/stacktrace.hpp"
#include "lib/log/test_capture.hpp"

namespace slog {
namespace {

using boost::asio::awaitable;
using testing::CapturedOutput;

// Uses TLS by default, so logged URLs start with https. `path` is the target without its query and
// is not decoded; the request log works from `target` instead.
http::Request makeRequest(std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.path = req.target.substr(0, req.target.find('?'));
  req.host = "localhost:41214";
  req.remoteAddr = "127.0.0.1:50000";
  req.tls = true;
  return req;
}

// What the fault-recovery step of the chain does with a fault.
http::Middleware recovery() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::Request& req, http::Response& res) -> awaitable<void> {
      std::exception_ptr fault;
      try {
        co_await next(req, res);
      } catch (const http::AbortHandler&) {
        // An abort passes through untouched: no fault is recorded and no status is set.
        throw;
      } catch (...) {
        fault = std::current_exception();
      }
      if (fault) {
        // This runs before control returns to the request logger, so the fault and the 500 are
        // both in place when the response entry is written.
        RecordFault(req, core::DescribeFault(fault), CurrentStacktrace());
        res.WriteHeader(500);
      }
    };
  };
}

void serve(const Logger& logger, http::Request& req, http::Response& res, http::Handler handler) {
  // The request logger comes first and so wraps the recovery step. `chain` is a named local
  // because its closures hold what the running coroutines use, and it must live until io.run()
  // returns.
  http::Handler chain = http::Chain({RequestLogger(logger), recovery()}, std::move(handler));
  boost::asio::io_context io;
  std::exception_ptr escaped;
  // The completion handler only stores the exception; it is rethrown after the loop has ended, so
  // that a test can catch it around serve.
  boost::asio::co_spawn(io, chain(req, res), [&](std::exception_ptr e) { escaped = e; });
  io.run();
  if (escaped) std::rethrow_exception(escaped);
}

// A status of 0 with an empty body writes nothing at all, which leaves the response status at 0.
http::Handler answer(int status, std::string body, std::string contentType = "text/plain; charset=utf-8") {
  return [=](http::Request&, http::Response& res) -> awaitable<void> {
    if (!contentType.empty()) res.Header().Set("Content-Type", contentType);
    if (status != 0) res.WriteHeader(status);
    if (!body.empty()) res.Write(body);
    co_return;
  };
}

// Parsing throws on malformed text, so each use also checks that every captured line is valid JSON
// on its own.
std::vector<boost::json::object> jsonLines(const CapturedOutput& out) {
  std::vector<boost::json::object> objects;
  for (const std::string& line : out.Lines()) objects.push_back(boost::json::parse(line).as_object());
  return objects;
}

// Boost.JSON keeps members in the order they were parsed, so comparing this list checks the order
// of the output as well as the names.
std::vector<std::string> keys(const boost::json::object& obj) {
  std::vector<std::string> names;
  for (const auto& member : obj) names.emplace_back(member.key());
  return names;
}

class RequestLogTest : public ::testing::Test {
 protected:
  // Pins the time zone so that results do not depend on the machine running the tests.
  void SetUp() override { testing::UseTimeZone("EST5"); }
  CapturedOutput out_;
  Logger make(std::string level, bool concise = false, bool json = true) {
    return testing::NewCaptured(out_, Settings{.level = std::move(level), .json = json, .concise = concise,
                                               .tags = {{"serviceVersion", "v1.2.1"}}});
  }
};

TEST_F(RequestLogTest, LogsTheRequestAndTheResponseAtInfo) {
  Logger logger = make("info");
  // The target holds a second URL after its leading slash. The whole of it must stay in the path,
  // with "%20" decoded in requestPath and left raw in requestURL, and the query only in
  // requestURL.
  http::Request req = makeRequest("GET", "/_proxy/https://assets.quillmere.example/a%20b.png?x=1");
  req.header.Add("Authorization", "Bearer secret");
  req.header.Add("User-Agent", "game");
  req.id = "host/AbCdEfGhIj-000001";
  http::Response res;
  serve(logger, req, res, answer(200, "asset bytes"));

  auto lines = jsonLines(out_);
  ASSERT_EQ(lines.size(), 2u);
  const auto& request = lines[0];
  EXPECT_EQ(keys(request), (std::vector<std::string>{"severity", "service", "tags", "httpRequest", "timestamp", "message"}));
  EXPECT_EQ(request.at("severity"), "info");
  EXPECT_EQ(request.at("message"), "Request: GET /_proxy/https://assets.quillmere.example/a b.png");
  // Members of a nested object come out sorted by name, not in the order requestObject adds them.
  // The authorization value must be masked.
  EXPECT_EQ(boost::json::serialize(request.at("httpRequest")),
            R"({"header":{"authorization":"***","user-agent":"game"},"proto":"HTTP/1.1","remoteIP":"127.0.0.1:50000","requestID":"host/AbCdEfGhIj-000001","requestMethod":"GET","requestPath":"/_proxy/https://assets.quillmere.example/a b.png","requestURL":"https://localhost:41214/_proxy/https://assets.quillmere.example/a%20b.png?x=1","scheme":"https"})");

  const auto& response = lines[1];
  EXPECT_EQ(keys(response), (std::vector<std::string>{"severity", "service", "tags", "httpRequest", "httpResponse", "timestamp", "message"}));
  EXPECT_EQ(response.at("severity"), "info");
  EXPECT_EQ(response.at("message"), "Response: 200 OK");
  // The response entry repeats the request object in its short form, without "header" and
  // "scheme".
  EXPECT_EQ(boost::json::serialize(response.at("httpRequest")),
            R"({"proto":"HTTP/1.1","remoteIP":"127.0.0.1:50000","requestID":"host/AbCdEfGhIj-000001","requestMethod":"GET","requestPath":"/_proxy/https://assets.quillmere.example/a b.png","requestURL":"https://localhost:41214/_proxy/https://assets.quillmere.example/a%20b.png?x=1"})");
  const auto& httpResponse = response.at("httpResponse").as_object();
  EXPECT_EQ(keys(httpResponse), (std::vector<std::string>{"bytes", "elapsed", "header", "status"}));
  EXPECT_EQ(httpResponse.at("status"), 200);
  // "asset bytes" is 11 characters long.
  EXPECT_EQ(httpResponse.at("bytes"), 11);
  // The duration varies from run to run, so only its sign can be checked.
  EXPECT_GE(httpResponse.at("elapsed").to_number<double>(), 0.0);
  EXPECT_EQ(boost::json::serialize(httpResponse.at("header")), R"({"content-type":"text/plain; charset=utf-8"})");
}

// One row of the table below: the logger's settings, the answer the handler gives, and the
// response entry expected from them.
struct ResponseCase {
  std::string name;
  std::string level;
  bool concise;
  int status;
  std::string body;
  // Expected response entry; empty severity: no entry at all.
  std::string severity;
  std::string message;
  std::string loggedBody;  // "-" when "body" must be absent
};

TEST_F(RequestLogTest, ResponseEntryLevelMessageAndBody) {
  const std::string notFound = "404 page not found\n";
  // Longer than the 512-byte capture, so the logged body must be cut while "bytes" still says
  // 2000.
  const std::string large(2000, 'x');
  const ResponseCase cases[] = {
      {"404 at warn", "warn", false, 404, notFound, "warn", "Response: 404 Client Error", notFound},
      {"404 at the default level", "ERROR", false, 404, notFound, "", "", ""},
      {"404 concise", "warn", true, 404, notFound, "warn", "Response: 404 Client Error", "-"},
      {"large 500", "ERROR", false, 500, large, "error", "Response: 500 Server Error", large.substr(0, 512)},
      {"redirect", "info", false, 302, "", "info", "Response: 302 Redirect", "-"},
      {"nothing written", "info", false, 0, "", "warn", "Response: 0 Unknown", "-"},
      {"informational", "info", false, 101, "", "info", "Response: 101 OK", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps earlier output from being counted.
    CapturedOutput out;
    Logger logger = testing::NewCaptured(out, Settings{.level = c.level, .json = true, .concise = c.concise});
    http::Request req = makeRequest("GET", "/nowhere");
    http::Response res;
    // With status 0 the content type is left empty too, so the response has no headers and the
    // "header" member must be missing.
    serve(logger, req, res, answer(c.status, c.body, c.status == 0 ? "" : "text/plain"));
    auto lines = jsonLines(out);
    // Cases at the info level also write a request entry; dropping it leaves just the response
    // entry to check.
    std::erase_if(lines, [](const auto& line) {
      return line.at("message").as_string().starts_with("Request: ");
    });
    // A 404 is a warning, so a logger at the error level writes nothing for it.
    if (c.severity.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("severity"), c.severity.c_str());
    EXPECT_EQ(lines[0].at("message"), c.message.c_str());
    const auto& httpResponse = lines[0].at("httpResponse").as_object();
    EXPECT_EQ(httpResponse.at("status"), c.status);
    EXPECT_EQ(httpResponse.at("bytes"), c.body.size());
    if (c.loggedBody == "-") {
      EXPECT_FALSE(httpResponse.contains("body"));
    } else {
      EXPECT_EQ(httpResponse.at("body"), c.loggedBody.c_str());
    }
    // Headers are logged only outside concise mode and only when the handler set some.
    EXPECT_EQ(httpResponse.contains("header"), !c.concise && c.status != 0);
  }
}

TEST_F(RequestLogTest, ConciseModeWritesNoRequestEntry) {
  // The trace level would let the info request entry through, so its absence is due to concise
  // mode alone.
  Logger logger = make("trace", /*concise=*/true);
  http::Request req = makeRequest("GET", "/_ping");
  http::Response res;
  serve(logger, req, res, answer(200, "."));
  auto lines = jsonLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("message"), "Response: 200 OK");
  // The fixture does configure a tag; concise mode leaves it out.
  EXPECT_FALSE(lines[0].contains("tags"));
}

TEST_F(RequestLogTest, PlainRequestWithoutIdentifierOrHeaders) {
  Logger logger = make("info");
  http::Request req = makeRequest("POST", "/rpc/WebServerAPI/ListEntries");
  req.tls = false;
  req.protoMajor = 2;
  req.protoMinor = 0;
  http::Response res;
  serve(logger, req, res, answer(200, "{}"));
  auto lines = jsonLines(out_);
  ASSERT_EQ(lines.size(), 2u);
  // Without an identifier or headers, "requestID" and "header" are missing rather than empty.
  // Turning TLS off changes both the URL and "scheme" to http.
  EXPECT_EQ(boost::json::serialize(lines[0].at("httpRequest")),
            R"({"proto":"HTTP/2.0","remoteIP":"127.0.0.1:50000","requestMethod":"POST","requestPath":"/rpc/WebServerAPI/ListEntries","requestURL":"http://localhost:41214/rpc/WebServerAPI/ListEntries","scheme":"http"})");
}

TEST_F(RequestLogTest, FaultIsRecordedOnTheEntryInJSONForm) {
  // At the error level the info request entry is suppressed, while the 500 set by the recovery
  // step makes the response entry an error, so exactly one line is expected.
  Logger logger = make("error");
  http::Request req = makeRequest("GET", "/boom");
  http::Response res;
  serve(logger, req, res, [](http::Request&, http::Response&) -> awaitable<void> {
    throw std::runtime_error("index out of range");
    // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the
    // handler is awaited and not when it is called.
    co_return;
  });
  EXPECT_EQ(res.Status(), 500);
  auto lines = jsonLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  const auto& entry = lines[0];
  // The order shows how the entry grew: the request object first, then the two fault fields from
  // RecordFault, then the response object.
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"severity", "service", "tags", "httpRequest", "stacktrace", "panic", "httpResponse", "timestamp", "message"}));
  EXPECT_EQ(entry.at("message"), "Response: 500 Server Error - index out of range");
  EXPECT_EQ(entry.at("panic"), "index out of range");
  EXPECT_TRUE(entry.at("stacktrace").as_string().starts_with("#0 "));
}

TEST_F(RequestLogTest, FaultInConsoleFormWritesTheStackTraceSeparately) {
  Logger logger = make("error", false, /*json=*/false);
  http::Request req = makeRequest("GET", "/boom");
  http::Response res;
  serve(logger, req, res, [](http::Request&, http::Response&) -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  std::string text = out_.Text();
  // The raw trace is written when the fault is recorded, before the response entry exists, so it
  // opens the output.
  EXPECT_TRUE(text.starts_with("panic: boom\n\n#0 ")) << text;
  auto lines = out_.Lines();
  ASSERT_FALSE(lines.empty());
  // The trace may span many lines, so the entry is taken from the end.
  const std::string& entry = lines.back();
  EXPECT_NE(entry.find(" ERR Response: 500 Server Error - boom "), std::string::npos) << entry;
  // The spaces on both sides pin the whole name=value pair: the value must be unquoted and end
  // right there.
  EXPECT_NE(entry.find(" panic=boom "), std::string::npos) << entry;
  EXPECT_NE(entry.find(" stacktrace=# "), std::string::npos) << entry;
}

TEST_F(RequestLogTest, HandlersFindTheRequestEntry) {
  Logger logger = make("info", /*concise=*/true);
  http::Request outside = makeRequest("GET", "/");
  // This request never went through RequestLogger, so it has no entry and the free RecordFault has
  // nothing to act on.
  EXPECT_EQ(EntryOf(outside), nullptr);
  RecordFault(outside, "ignored", "");  // no entry: nothing happens

  http::Request req = makeRequest("GET", "/_healthcheck");
  http::Response res;
  serve(logger, req, res, [](http::Request& r, http::Response& w) -> awaitable<void> {
    RequestEntry* entry = EntryOf(r);
    // ASSERT_NE would expand to a plain return, which a coroutine does not allow; hence EXPECT_NE
    // and the separate check before the pointer is used.
    EXPECT_NE(entry, nullptr);
    if (entry) entry->Logger().Info().Msg("from the handler");
    w.WriteHeader(200);
    co_return;
  });
  auto lines = jsonLines(out_);
  // Concise mode writes no request entry, so the two lines are the handler's own, written while it
  // runs, and the response entry after it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("message"), "from the handler");
  EXPECT_EQ(lines[0].at("httpRequest").at("requestPath"), "/_healthcheck");
}

TEST_F(RequestLogTest, AbortedResponseIsLoggedAndTheAbortPassesOn) {
  // The abort leaves the status at 0, which is logged as a warning and so just passes this
  // threshold.
  Logger logger = make("warn", /*concise=*/true);
  http::Request req = makeRequest("GET", "/abort");
  http::Response res;
  // The recovery step rethrows the abort, the request logger holds it while writing its entry, and
  // serve rethrows it once more after the loop.
  EXPECT_THROW(serve(logger, req, res,
                     [](http::Request&, http::Response&) -> awaitable<void> {
                       throw http::AbortHandler{};
                       co_return;
                     }),
               http::AbortHandler);
  auto lines = jsonLines(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("message"), "Response: 0 Unknown");
}

TEST(PrepareHeaders, LowerCasesJoinsAndMasks) {
  http::Headers headers;
  headers.Add("Content-Type", "text/plain");
  // Three spellings of one name must merge into a single member with the values in the order they
  // were added.
  headers.Add("X-Multi", "a");
  headers.Add("x-multi", "b");
  headers.Add("X-MULTI", "c");
  headers.Add("Authorization", "Bearer secret");
  headers.Add("Cookie", "session=1");
  // Two cookies still give one "***", so the number of masked values does not show either.
  headers.Add("Cookie", "theme=dark");
  headers.Add("Set-Cookie", "id=2");
  // A header with an empty value is kept as an empty string, not dropped.
  headers.Add("X-Empty", "");
  EXPECT_EQ(PrepareHeaders(headers).JSON(),
            R"({"authorization":"***","content-type":"text/plain","cookie":"***","set-cookie":"***","x-empty":"","x-multi":"[a], [b], [c]"})");
  EXPECT_EQ(PrepareHeaders(http::Headers{}).JSON(), "{}");
}

TEST(BodyCapture, KeepsOnlyTheFirst512Bytes) {
  std::string body;
  // The alphabet repeats every 26 bytes, so a piece stored at a wrong offset would show up in the
  // comparison.
  for (int i = 0; i < 2000; ++i) body += static_cast<char>('a' + i % 26);
  BodyCapture capture;
  // The pieces straddle the limit: the first fills 300 bytes, the second gives only 212 of its
  // 300, and the rest add nothing.
  for (size_t at = 0; at < body.size(); at += 300) capture.Write(std::string_view(body).substr(at, 300));
  EXPECT_EQ(capture.View(), body.substr(0, 512));

  BodyCapture small;
  small.Write("404 page not found\n");
  // An empty write must leave the earlier content as it was.
  small.Write("");
  EXPECT_EQ(small.View(), "404 page not found\n");
}

}  // namespace
}  // namespace slog
