// The proxy handler over a real cache and a loopback origin.

#include "lib/proxyhandler/proxy_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/core/read_file.hpp"
#include "lib/proxycache/test_support.hpp"

namespace proxyhandler {
namespace {

namespace fs = std::filesystem;
using namespace proxycache::testing;

constexpr std::string_view kNoCache =
    "no-cache, no-store, no-transform, must-revalidate, private, max-age=0";

// Each test gets its own cache directory, log file and origin, so the first request for a path is
// a fetch and not a hit left by another test.
class ProxyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Service.WorkingDirectory = scratch_.Path();
    auto logger = log_.Logger();
    auto made = proxycache::NewProxyCache(config_, logger);
    // A fatal failure in SetUp makes the framework skip the test body, so no test calls an empty
    // handler_.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    handler_ = ProxyHandler(*made, logger);
    // Answers are chosen by path alone. "/styled" repeats Link to show which value survives,
    // "/plain" adds no fields of its own, and any other path, such as "/missing", gets a 404.
    origin_ = std::make_unique<TestOrigin>([](const OriginRequest& r) {
      if (r.target == "/styled") {
        return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "body",
                                                      "Cache-Control: max-age=60\r\nLink: <first>\r\n"
                                                      "Link: <second>\r\nContent-Type: text/css\r\n")};
      }
      if (r.target == "/plain") return OriginReply{.bytes = TestOrigin::Reply(200, "OK", "plain")};
      return OriginReply{.bytes = TestOrigin::Reply(404, "Not Found", "")};
    });
  }

  // The handler captured the cache, so clearing it releases that reference while the origin, the
  // log and the scratch directory still exist.
  void TearDown() override { handler_ = nullptr; }

  // Runs the handler the way the router would, after the no-cache step.
  http::Response serve(const std::string& path, const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.params["*"] = origin_->Url(path);
    http::Response res;
    // These stand for what middleware leaves in the response before the handler runs; the handler
    // overwrites a field only when the stored entry carries one of the same name.
    res.Header().Set("Cache-Control", kNoCache);
    res.Header().Set("Pragma", "no-cache");
    boost::asio::io_context io;
    // The handler takes req and res by reference, so its coroutine has to finish here, before
    // these locals go away.
    await(handler_(req, res, httpclient::Url::Parse(req.params["*"])), io);
    return res;
  }

  std::string body(const http::Response& res) {
    std::string out;
    for (const auto& chunk : res.Body()) out += chunk.data;
    return out;
  }

  ScratchDir scratch_{"proxyhandler-test"};
  JsonLog log_{scratch_.Path() + "/log.jsonl"};
  config::Config config_;
  std::unique_ptr<TestOrigin> origin_;
  DestinationHandler handler_;
};

TEST_F(ProxyHandlerTest, FirstValueOfEachFieldReplacesTheMiddlewares) {
  for (int round = 0; round < 2; ++round) {  // a fetch, then a hit
    SCOPED_TRACE(round);
    auto res = serve("/styled");
    EXPECT_EQ(res.Status(), 200);
    // Comparing the whole list of values also catches a handler that appends to the middleware's
    // field instead of replacing it.
    EXPECT_EQ(res.Header().Values("Cache-Control"), std::vector<std::string>{"max-age=60"});
    EXPECT_EQ(res.Header().Values("Link"), std::vector<std::string>{"<first>"});
    EXPECT_EQ(res.Header().Get("Content-Type"), "text/css");
    EXPECT_EQ(res.Header().Get("Pragma"), "no-cache");
    // One write of the cache's own bytes, kept alive by the entry.
    ASSERT_EQ(res.Body().size(), 1u);
    EXPECT_NE(res.Body()[0].owner, nullptr);
    EXPECT_EQ(body(res), "body");
  }
}

TEST_F(ProxyHandlerTest, WithoutUpstreamCacheControlTheMiddlewaresStands) {
  auto res = serve("/plain");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Header().Get("Cache-Control"), kNoCache);
  EXPECT_EQ(body(res), "plain");
}

TEST_F(ProxyHandlerTest, HeadGetsTheSameAnswerForTheServerToSendWithoutBody) {
  auto res = serve("/plain", "HEAD");
  EXPECT_EQ(res.Status(), 200);
  // The handler does not look at the method, so the 5 bytes of "plain" are counted for HEAD just
  // as for GET.
  EXPECT_EQ(res.BytesWritten(), 5u);
}

// The origin's 404 is not passed on: the fetch treats any status but 200 as an error, and the
// handler turns errors other than ErrCopyUnavailable into a 500.
TEST_F(ProxyHandlerTest, AFailedLookupIsA500WithAnEmptyBody) {
  auto res = serve("/missing");
  EXPECT_EQ(res.Status(), 500);
  EXPECT_TRUE(res.Body().empty());
  // An unreadable log becomes empty text, so the searches below fail as ordinary expectations.
  const std::string log = core::ReadFile(log_.Path()).value_or("");
  EXPECT_NE(log.find(R"("error":"failed to retrieve asset: unexpected status code: 404")"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("message":"failed to proxy URL contents")"), std::string::npos) << log;
}

}  // namespace
}  // namespace proxyhandler
