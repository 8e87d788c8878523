/*
 * Sends requests through a router and tells from the body which handler answered. The fixture
 * registers literal and wildcard routes anew for each of its tests, and its serve method runs one
 * request against them. Tests that need other routes build a router of their own.
 */
#include "lib/http/middleware/router.hpp"

#include <gtest/gtest.h>

#include "lib/http/server/test_support.hpp"

namespace http {
namespace {

using testing::BodyText;
using testing::MakeRequest;

// The text is followed by "|" and the wildcard's rest if the router set one, so "proxy|" (an empty
// rest) can be told from "proxy" (no wildcard).
Handler writes(std::string text) {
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
    router_.Get("/_ping", writes("ping"));
    router_.Get("/_healthcheck", writes("health"));
    router_.Get("/_proxy/*", writes("proxy"));
    router_.HandleAll("/rpc/*", writes("rpc"));
    // Registered after the wildcard that covers it, so a router that took the first match would
    // answer "rpc|special" instead.
    router_.Get("/rpc/special", writes("special"));
  }

  Response serve(std::string_view method, std::string_view path) {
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
    Response res = serve(c.method, c.path);
    // The handlers set no status themselves; the 200 comes with the first write.
    EXPECT_EQ(res.Status(), 200) << c.method << " " << c.path;
    EXPECT_EQ(BodyText(res), c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, UnknownPathsGet404WithPlainTextBody) {
  // "/_proxy" and "/rpc" lack the slash that ends the wildcard prefixes, "/_pingx" runs past a
  // literal, and "/_PING" differs in case.
  for (const char* path : {"/", "/_proxy", "/_pingx", "/_PING", "/rpc"}) {
    Response res = serve("GET", path);
    EXPECT_EQ(res.Status(), 404) << path;
    EXPECT_EQ(BodyText(res), "404 page not found\n");
    EXPECT_EQ(res.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, UnregisteredMethodGets405WithAllow) {
  // HEAD and OPTIONS get no handler of their own from a GET registration, so they are refused like
  // POST.
  for (const char* method : {"HEAD", "OPTIONS", "POST"}) {
    Response res = serve(method, "/_ping");
    EXPECT_EQ(res.Status(), 405) << method;
    EXPECT_EQ(res.Header().Values("Allow"), std::vector<std::string>{"GET"});
    EXPECT_EQ(res.BytesWritten(), 0u);
  }
}

TEST_F(RouterTest, AllowListsEveryRegisteredMethodInOrder) {
  Router router;
  router.Get("/x", writes("x"));
  router.Post("/x", writes("x"));
  // PUT is a standard method but is not registered on "/x", so the request gets as far as the
  // Allow list.
  Request req = MakeRequest("PUT", "/x");
  Response res;
  testing::Run(router.AsHandler(), req, res);
  EXPECT_EQ(res.Status(), 405);
  EXPECT_EQ(res.Header().Values("Allow"), (std::vector<std::string>{"GET", "POST"}));
}

TEST_F(RouterTest, MethodsOutsideTheStandardNineGet405WithoutAllow) {
  // Even on a route registered for every method, and on unknown paths.
  for (const char* path : {"/rpc/x", "/_ping", "/nowhere"}) {
    // "get" is here because methods are compared with regard to case. The method is checked before
    // the path, so "/nowhere" gives 405 and not 404.
    for (const char* method : {"FOO", "get", "PROPFIND"}) {
      Response res = serve(method, path);
      EXPECT_EQ(res.Status(), 405) << method << " " << path;
      EXPECT_FALSE(res.Header().Has("Allow"));
      EXPECT_EQ(res.BytesWritten(), 0u);
    }
  }
}

// One case for each check in Handle: a method outside the nine, a pattern without the leading
// slash, and a "*" before the end.
TEST(RouterRegistration, RejectsBadPatternsAndMethods) {
  Router router;
  EXPECT_THROW(router.Handle("FOO", "/x", writes("")), std::invalid_argument);
  EXPECT_THROW(router.Get("x", writes("")), std::invalid_argument);
  EXPECT_THROW(router.Get("/a*b", writes("")), std::invalid_argument);
}

}  // namespace
}  // namespace http
