/*
 * Drives the handler from request to answer without a network. post builds a request,
 * HandlerTest::serve runs the handler on a private io_context until it ends, and the Exchange that
 * comes back holds the response and any fault that escaped. Behind the handler stands one
 * RecordingService per test, which is told what to answer and notes what it was given. The tests
 * roughly follow the handler's own path: method, route, content type, body, then the service's
 * result, error or fault.
 */
#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace proto {
namespace {

using boost::asio::awaitable;

// A service that records what it was given and answers as the test says.
class RecordingService : public WebServerAPI {
 public:
  std::vector<std::string> hashes;
  // When set, it takes the place of each operation's result; it is copied, so one value serves
  // several calls.
  std::optional<core::Error> failure;
  // Wins over `failure`, because record throws before `failure` is looked at.
  bool fault = false;

  std::vector<std::string> received;
  // Counted ahead of the throw, so a faulting call counts too; 0 shows that the handler refused
  // the request by itself.
  int calls = 0;
  std::string methodName, serviceName;
  bool sawExchange = false;

  awaitable<core::Result<std::vector<std::string>>> GetCachedFileHashes(CallContext& ctx) override {
    record(ctx);
    if (failure) co_return std::unexpected(*failure);
    co_return hashes;
  }
  awaitable<core::Result<bool>> InvalidateCachedFilesByURL(CallContext& ctx,
                                                           std::vector<std::string> uris) override {
    // Taken before answer runs, so the list is kept even when the call faults or fails.
    received = std::move(uris);
    co_return answer(ctx);
  }
  awaitable<core::Result<bool>> InvalidateCachedFilesByHash(
      CallContext& ctx, std::vector<std::string> sha256Hashes) override {
    received = std::move(sha256Hashes);
    co_return answer(ctx);
  }
  awaitable<core::Result<bool>> PurgeInvalidCachedFiles(CallContext& ctx) override {
    co_return answer(ctx);
  }

 private:
  void record(CallContext& ctx) {
    ++calls;
    if (fault) throw std::runtime_error("index out of range");
    if (auto* m = CtxValue<std::string>(ctx, MethodNameCtxKey)) methodName = *m;
    if (auto* s = CtxValue<std::string>(ctx, ServiceNameCtxKey)) serviceName = *s;
    auto** w = CtxValue<http::Response*>(ctx, HTTPResponseWriterCtxKey);
    auto** r = CtxValue<http::Request*>(ctx, HTTPRequestCtxKey);
    // The request pointer must name the very object passed as ctx; a copy would compare unequal.
    sawExchange = w != nullptr && r != nullptr && *r == &ctx;
    // Written through the pointer from the context; the header in the final answer shows that it
    // leads to the response being sent.
    if (w != nullptr) (*w)->Header().Set("X-Seen-By", "service");
  }
  core::Result<bool> answer(CallContext& ctx) {
    record(ctx);
    if (failure) return std::unexpected(*failure);
    return true;
  }
};

// What one run leaves behind; `fault` is null when the handler ended normally.
struct Exchange {
  http::Response w;
  std::exception_ptr fault;
  std::string Body() const {
    std::string out;
    for (const auto& chunk : w.Body()) out += chunk.data;
    return out;
  }
};

// For "/rpc/x?x=1" path becomes "/rpc/x" and rawQuery "x=1"; nothing is percent-decoded. A
// contentType of nullopt adds no header, while "" adds an empty one.
http::Request post(std::string target, std::string body = "",
                   std::optional<std::string> contentType = "application/json") {
  http::Request r;
  r.method = "POST";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) r.rawQuery = target.substr(q + 1);
  if (contentType) r.header.Add("Content-Type", *contentType);
  r.body = std::move(body);
  r.ctx = core::Context::Background();
  return r;
}

class HandlerTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so counts and answers do not carry over. Within one
  // test they do, and loops must reset them where it matters.
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();

  Exchange serve(http::Request r) {
    boost::asio::io_context io;
    Exchange ex;
    http::Handler handler = AsHandler(NewWebServerAPIServer(service_));
    // The coroutine holds references to r and ex.w, so both must stay in place until run returns,
    // which it does once no work is left.
    boost::asio::co_spawn(io, handler(r, ex.w), [&](std::exception_ptr e) { ex.fault = e; });
    io.run();
    return ex;
  }
};

constexpr const char* kGetHashes = "/rpc/WebServerAPI/GetCachedFileHashes";
constexpr const char* kByURL = "/rpc/WebServerAPI/InvalidateCachedFilesByURL";
constexpr const char* kByHash = "/rpc/WebServerAPI/InvalidateCachedFilesByHash";
constexpr const char* kPurge = "/rpc/WebServerAPI/PurgeInvalidCachedFiles";

TEST_F(HandlerTest, GetIsRefusedWithTheExactBody) {
  auto r = post("/rpc/anything");
  r.method = "GET";
  auto ex = serve(std::move(r));
  EXPECT_EQ(ex.w.Status(), 405);
  EXPECT_EQ(ex.w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      ex.Body(),
      R"j({"error":"WebrpcBadMethod","code":-3,"msg":"bad method","cause":"unsupported method \"GET\" (only POST is allowed)","status":405})j");
}

TEST_F(HandlerTest, MethodIsTestedBeforePath) {
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "post", "OPTIONS"}) {
    // A known and an unknown path, to show that neither gets past the method test; "post" shows
    // that the method is case-sensitive.
    for (const char* path : {kGetHashes, "/rpc/Nothing/Here"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = post(path);
      r.method = method;
      auto ex = serve(std::move(r));
      EXPECT_EQ(ex.w.Status(), 405);
      EXPECT_NE(ex.Body().find(R"("error":"WebrpcBadMethod")"), std::string::npos);
    }
  }
  EXPECT_EQ(service_->calls, 0);
}

TEST_F(HandlerTest, UnknownPathsAreBadRoutes) {
  // `cause` is written as it stands inside the JSON text, so a quote in the path is escaped twice.
  // For "/rpc/a%22b" the path decodes to /rpc/a"b, Quote turns the quote into \" and the JSON
  // writer turns that into \\\".
  const struct {
    std::string target, cause;
  } cases[] = {
      {"/rpc/WebServerAPI/getCachedFileHashes", R"(no handler for path \"/rpc/WebServerAPI/getCachedFileHashes\")"},
      {"/rpc/WebServerAPI/GetCachedFileHashes/", R"(no handler for path \"/rpc/WebServerAPI/GetCachedFileHashes/\")"},
      {"/rpc/OtherAPI/GetCachedFileHashes", R"(no handler for path \"/rpc/OtherAPI/GetCachedFileHashes\")"},
      {"/rpc/", R"(no handler for path \"/rpc/\")"},
      {"/rpc/a%22b", R"(no handler for path \"/rpc/a\\\"b\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto ex = serve(post(c.target));
    EXPECT_EQ(ex.w.Status(), 404);
    EXPECT_EQ(ex.Body(), R"({"error":"WebrpcBadRoute","code":-2,"msg":"bad route","cause":")" +
                             c.cause + R"(","status":404})");
  }
  EXPECT_EQ(service_->calls, 0);
}

TEST_F(HandlerTest, PathIsComparedDecodedAndWithoutQuery) {
  // The three targets name the same operation: the query is cut off, %2F becomes a slash, and the
  // absolute form loses scheme and host.
  for (const char* target : {"/rpc/WebServerAPI/GetCachedFileHashes?x=1",
                             "/rpc/WebServerAPI%2FGetCachedFileHashes",
                             "http://localhost/rpc/WebServerAPI/GetCachedFileHashes"}) {
    SCOPED_TRACE(target);
    auto ex = serve(post(target));
    EXPECT_EQ(ex.w.Status(), 200);
  }
}

TEST_F(HandlerTest, ContentTypeGate) {
  const struct {
    std::optional<std::string> contentType;
    int status;
  } cases[] = {
      {"application/json", 200},
      {"APPLICATION/JSON; charset=UTF-8", 200},
      {"application/json ; charset=utf-8", 200},
      {" application/json\t", 200},
      {"application/json;", 200},
      {"application/jsonx", 400},
      {"application/json+x; charset=utf-8", 400},
      {"text/plain", 400},
      {"", 400},
      {std::nullopt, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(none)"));
    // Purging takes no arguments, so an empty body is fine and the status depends on the header
    // alone.
    auto ex = serve(post(kPurge, "", c.contentType));
    EXPECT_EQ(ex.w.Status(), c.status);
    if (c.status == 400) {
      EXPECT_NE(
          ex.Body().find(
              R"("error":"WebrpcBadRequest","code":-4,"msg":"bad request","cause":"unexpected Content-Type: )"),
          std::string::npos);
    }
  }
  // The cause quotes the whole value, parameters included; an absent header quotes "".
  EXPECT_NE(serve(post(kPurge, "", std::nullopt))
                .Body()
                .find(R"("cause":"unexpected Content-Type: \"\"")"),
            std::string::npos);
  EXPECT_NE(serve(post(kPurge, "", "text/plain; q=1"))
                .Body()
                .find(R"(Content-Type: \"text/plain; q=1\"")"),
            std::string::npos);
}

TEST_F(HandlerTest, OnlyTheFirstContentTypeCounts) {
  auto r = post(kPurge);
  // Add keeps the first value, so text/plain stands behind application/json here; the refused
  // request below has them the other way round.
  r.header.Add("Content-Type", "text/plain");
  EXPECT_EQ(serve(r).w.Status(), 200);
  auto refused = post(kPurge, "", "text/plain");
  refused.header.Add("Content-Type", "application/json");
  EXPECT_EQ(serve(refused).w.Status(), 400);
}

TEST_F(HandlerTest, OperationsWithoutArgumentsIgnoreTheBody) {
  // The last two are not valid JSON and would earn a 400 from the operations that take a list.
  for (const char* body : {"", "not json at all", "[1,2"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(serve(post(kGetHashes, body)).w.Status(), 200);
    auto ex = serve(post(kPurge, body));
    EXPECT_EQ(ex.w.Status(), 200);
    EXPECT_EQ(ex.Body(), R"({"ok":true})");
  }
}

TEST_F(HandlerTest, ListsAreDecodedAndPassedOn) {
  const struct {
    const char* target;
    std::string body;
    int status;
    std::vector<std::string> received;
  } cases[] = {
      {kByURL, R"({"uris":["https://a.example/x"," b "]})", 200, {"https://a.example/x", " b "}},
      {kByURL, "{}", 200, {}},
      {kByURL, "null", 200, {}},
      {kByURL, R"({"other":["x"]})", 200, {}},
      {kByURL, R"({"uris":null})", 200, {}},
      {kByURL, R"({"URIS":["x"]})", 200, {"x"}},
      {kByHash, R"({"sha256Hashes":["h1","h2"]})", 200, {"h1", "h2"}},
      {kByHash, R"({"SHA256HASHES":["h"]})", 200, {"h"}},
      {kByHash, R"({"uris":["h"]})", 200, {}},
      {kByURL, "", 400, {}},
      {kByURL, R"({"uris":["x"]} {})", 400, {}},
      {kByURL, R"({"uris":"x"})", 400, {}},
      {kByURL, R"(["x"])", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    // A marker that no row expects: a row that wants an empty list passes only if the service was
    // really handed one.
    service_->received = {"untouched"};
    service_->calls = 0;
    auto ex = serve(post(c.target, c.body));
    EXPECT_EQ(ex.w.Status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(ex.Body(), R"({"ok":true})");
      EXPECT_EQ(service_->received, c.received);
    } else {
      EXPECT_EQ(service_->calls, 0);
      EXPECT_NE(
          ex.Body().find(
              R"("error":"WebrpcBadRequest","code":-4,"msg":"bad request","cause":"failed to unmarshal request data: )"),
          std::string::npos)
          << ex.Body();
    }
  }
}

TEST_F(HandlerTest, SuccessBodies) {
  auto empty = serve(post(kGetHashes));
  EXPECT_EQ(empty.w.Status(), 200);
  EXPECT_EQ(empty.w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.Body(), R"({"sha256Hashes":[]})");
  // Not in alphabetical order, so any sorting on the way out would show.
  service_->hashes = {"b", "a"};
  EXPECT_EQ(serve(post(kGetHashes)).Body(), R"({"sha256Hashes":["b","a"]})");
}

TEST_F(HandlerTest, SuccessReplacesAnEarlierContentType) {
  http::Request r = post(kPurge);
  boost::asio::io_context io;
  http::Response w;
  // serve starts from a fresh response, so this test sets up its own to have a header in place
  // beforehand.
  w.Header().Set("Content-Type", "text/html");
  // The handler is a temporary and is gone before run starts the coroutine, which works because
  // serveKeepingAlive holds its own share of the server.
  boost::asio::co_spawn(io, AsHandler(NewWebServerAPIServer(service_))(r, w),
                        boost::asio::detached);
  io.run();
  EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST_F(HandlerTest, ServiceErrors) {
  // A record sets its own status and body. Wrapping turns it into a plain error: "ctx: " before
  // ErrWebrpcBadRoute gives 400 with the record's text as the cause, not 404.
  const struct {
    const char* name;
    core::Error failure;
    int status;
    std::string body;
  } cases[] = {
      {"plain error", core::Error("could not regenerate journal: Sync: I/O error"), 400,
       R"({"error":"WebrpcEndpoint","code":0,"msg":"endpoint error","cause":"could not regenerate journal: Sync: I/O error","status":400})"},
      {"record without cause", ErrWebrpcBadResponse.AsError(), 500,
       R"({"error":"WebrpcBadResponse","code":-5,"msg":"bad response","status":500})"},
      {"record with cause", ErrorWithCause(ErrWebrpcBadRoute, core::Error("<x>")).AsError(), 404,
       R"({"error":"WebrpcBadRoute","code":-2,"msg":"bad route","cause":"\u003cx\u003e","status":404})"},
      {"wrapped record", core::wrap("ctx: ", ErrWebrpcBadRoute.AsError()), 400,
       R"({"error":"WebrpcEndpoint","code":0,"msg":"endpoint error","cause":"ctx: WebrpcBadRoute -2: bad route","status":400})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->failure = c.failure;
    // One operation for each way out: the list operation calls RespondWithError itself, purging
    // goes through respondBool.
    for (const char* target : {kGetHashes, kPurge}) {
      auto ex = serve(post(target));
      EXPECT_EQ(ex.w.Status(), c.status);
      EXPECT_EQ(ex.w.Header().Get("Content-Type"), "application/json");
      EXPECT_EQ(ex.Body(), c.body);
    }
  }
}

TEST_F(HandlerTest, FaultIsAnsweredThenPassedOn) {
  service_->fault = true;
  for (const char* target : {kGetHashes, kByURL, kByHash, kPurge}) {
    SCOPED_TRACE(target);
    // The body must decode, or the two operations that take a list would answer 400 and never
    // reach the service.
    auto ex = serve(post(target, "{}"));
    EXPECT_EQ(ex.w.Status(), 500);
    EXPECT_EQ(
        ex.Body(),
        R"({"error":"WebrpcServerPanic","code":-6,"msg":"server panic","cause":"index out of range","status":500})");
    // Rethrowing a null exception_ptr is undefined, so the test must stop here when no fault came
    // out.
    ASSERT_TRUE(ex.fault);
    EXPECT_THROW(std::rethrow_exception(ex.fault), std::runtime_error);
  }
}

TEST_F(HandlerTest, CallContextCarriesTheExchange) {
  const struct {
    const char* target;
    const char* method;
  } cases[] = {{kGetHashes, "GetCachedFileHashes"},
               {kByURL, "InvalidateCachedFilesByURL"},
               {kByHash, "InvalidateCachedFilesByHash"},
               {kPurge, "PurgeInvalidCachedFiles"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto ex = serve(post(c.target, "{}"));
    EXPECT_EQ(service_->methodName, c.method);
    EXPECT_EQ(service_->serviceName, "WebServerAPI");
    EXPECT_TRUE(service_->sawExchange);
    EXPECT_EQ(ex.w.Header().Get("X-Seen-By"), "service");
  }
  EXPECT_EQ(HTTPRequestCtxKey.String(), "webrpc context value HTTPRequest");
}

TEST(RegistryTest, ListsTheOperationsInOrder) {
  ASSERT_EQ(WebRPCServices.size(), 1u);
  // Vectors compare element by element, so the order of the operations is checked too.
  EXPECT_EQ(WebRPCServices.at("WebServerAPI"),
            (std::vector<std::string>{"GetCachedFileHashes", "InvalidateCachedFilesByURL",
                                      "InvalidateCachedFilesByHash", "PurgeInvalidCachedFiles"}));
}

}  // namespace
}  // namespace proto
