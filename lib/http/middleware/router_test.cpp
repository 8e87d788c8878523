#include "lib/http/middleware/router.hpp"

#include <gtest/gtest.h>

#include "lib/http/server/test_support.hpp"

namespace http {
namespace {

using testing::BodyText;
using testing::MakeRequest;

Handler Writes(std::string text) {
  return [text](Request& req, Response& res) -> boost::asio::awaitable<void> {
    res.Write(text);
    auto it = req.params.find("*");
    if (it != req.params.end()) res.Write("|" + it->second);
    co_return;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Get("/_ping", Writes("ping"));
    router_.Get("/_healthcheck", Writes("health"));
    router_.Get("/_proxy/*", Writes("proxy"));
    router_.HandleAll("/rpc/*", Writes("rpc"));
    router_.Get("/rpc/special", Writes("special"));
  }

  Response Serve(std::string_view method, std::string_view path) {
    Request req = MakeRequest(method, path);
    Response res;
    testing::Run(router_.AsHandler(), req, res);
    return res;
  }

  Router router_;
};

TEST_F(RouterTest, LiteralAndWildcardRoutes) {
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/_ping", "ping"},
      {"GET", "/_healthcheck", "health"},
      {"GET", "/_proxy/", "proxy|"},
      {"GET", "/_proxy/https://a.example/x/y.png", "proxy|https://a.example/x/y.png"},
      {"POST", "/rpc/WebServerAPI/Purge", "rpc|WebServerAPI/Purge"},
      {"DELETE", "/rpc/", "rpc|"},
      // An exact pattern wins over a wildcard that also matches.
      {"GET", "/rpc/special", "special"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.path);
    EXPECT_EQ(res.Status(), 200) << c.method << " " << c.path;
    EXPECT_EQ(BodyText(res), c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, UnknownPathsGet404WithPlainTextBody) {
  for (const char* path : {"/", "/_proxy", "/_pingx", "/_PING", "/rpc"}) {
    Response res = Serve("GET", path);
    EXPECT_EQ(res.Status(), 404) << path;
    EXPECT_EQ(BodyText(res), "404 page not found\n");
    EXPECT_EQ(res.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, UnregisteredMethodGets405WithAllow) {
  for (const char* method : {"HEAD", "OPTIONS", "POST"}) {
    Response res = Serve(method, "/_ping");
    EXPECT_EQ(res.Status(), 405) << method;
    EXPECT_EQ(res.Header().Values("Allow"), std::vector<std::string>{"GET"});
    EXPECT_EQ(res.BytesWritten(), 0u);
  }
}

TEST_F(RouterTest, AllowListsEveryRegisteredMethodInOrder) {
  Router router;
  router.Get("/x", Writes("x"));
  router.Post("/x", Writes("x"));
  Request req = MakeRequest("PUT", "/x");
  Response res;
  testing::Run(router.AsHandler(), req, res);
  EXPECT_EQ(res.Status(), 405);
  EXPECT_EQ(res.Header().Values("Allow"), (std::vector<std::string>{"GET", "POST"}));
}

TEST_F(RouterTest, MethodsOutsideTheStandardNineGet405WithoutAllow) {
  // Even on a route registered for every method, and on unknown paths.
  for (const char* path : {"/rpc/x", "/_ping", "/nowhere"}) {
    for (const char* method : {"FOO", "get", "PROPFIND"}) {
      Response res = Serve(method, path);
      EXPECT_EQ(res.Status(), 405) << method << " " << path;
      EXPECT_FALSE(res.Header().Has("Allow"));
      EXPECT_EQ(res.BytesWritten(), 0u);
    }
  }
}

TEST(RouterRegistration, RejectsBadPatternsAndMethods) {
  Router router;
  EXPECT_THROW(router.Handle("FOO", "/x", Writes("")), std::invalid_argument);
  EXPECT_THROW(router.Get("x", Writes("")), std::invalid_argument);
  EXPECT_THROW(router.Get("/a*b", Writes("")), std::invalid_argument);
}

}  // namespace
}  // namespace http
