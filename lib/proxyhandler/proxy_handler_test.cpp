// The proxy handler over a real cache and a loopback origin.

#include "lib/proxyhandler/proxy_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/httpclient/test_origin.hpp"

namespace proxyhandler {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::OriginReply;
using httpclient::testing::OriginRequest;
using httpclient::testing::TestOrigin;

constexpr std::string_view noCache = "no-cache, no-store, no-transform, must-revalidate, private, max-age=0";

class ProxyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/proxyhandler-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work_ = pattern;
    config_.Service.WorkingDirectory = work_;
    logPath_ = work_ + "/log.jsonl";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    auto logger = slog::New({.serviceName = "test", .level = "debug", .json = true}, {.fd = logFd_, .color = false});
    auto made = proxycache::NewProxyCache(config_, logger);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    handler_ = ProxyHandler(*made, logger);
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

  void TearDown() override {
    handler_ = nullptr;
    ::close(logFd_);
    fs::remove_all(work_);
  }

  // Runs the handler the way the router would, after the no-cache step.
  http::Response serve(const std::string& path, const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.params["*"] = origin_->Url(path);
    http::Response res;
    res.Header().Set("Cache-Control", noCache);
    res.Header().Set("Pragma", "no-cache");
    boost::asio::io_context io;
    boost::asio::co_spawn(io, handler_(req, res), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return res;
  }

  std::string body(const http::Response& res) {
    std::string out;
    for (const auto& chunk : res.Body()) out += chunk.data;
    return out;
  }

  config::Config config_;
  std::string work_, logPath_;
  int logFd_ = -1;
  std::unique_ptr<TestOrigin> origin_;
  http::Handler handler_;
};

TEST_F(ProxyHandlerTest, FirstValueOfEachFieldReplacesTheMiddlewares) {
  for (int round = 0; round < 2; ++round) {  // a fetch, then a hit
    SCOPED_TRACE(round);
    auto res = serve("/styled");
    EXPECT_EQ(res.Status(), 200);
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
  EXPECT_EQ(res.Header().Get("Cache-Control"), noCache);
  EXPECT_EQ(body(res), "plain");
}

TEST_F(ProxyHandlerTest, HeadGetsTheSameAnswerForTheServerToSendWithoutBody) {
  auto res = serve("/plain", "HEAD");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.BytesWritten(), 5u);
}

TEST_F(ProxyHandlerTest, AFailedLookupIsA500WithAnEmptyBody) {
  auto res = serve("/missing");
  EXPECT_EQ(res.Status(), 500);
  EXPECT_TRUE(res.Body().empty());
  std::ifstream in(logPath_);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(R"("error":"failed to retrieve asset: unexpected status code: 404")"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find(R"("message":"failed to proxy URL contents")"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace proxyhandler
