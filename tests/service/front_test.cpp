// The HTTP front over the wire: routes, refusals, no-cache fields and CORS.

#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

// One proxy serves the whole suite, so these tests must not depend on a fresh process or leave
// state that another would notice. The origin is still reset before each test through the base
// SetUp.
class FrontTest : public SandboxTest {
 protected:
  // The static raw pointer takes ownership from the smart pointer, and TearDownTestSuite deletes
  // it. If the start fails it stays null, and SetUp then fails each test before fetch can
  // dereference it.
  static void SetUpTestSuite() { proxy_ = startProxy({}).release(); }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_NE(proxy_, nullptr);
  }
  static core::Result<e2e::FetchResponse> fetch(std::string method, std::string path,
                                                e2e::HeaderList headers = {}) {
    // The path is appended to the URL as it stands, so a test can send a malformed escape.
    return e2e::Fetch({.url = proxy_->Url() + path, .method = std::move(method),
                       .headers = std::move(headers)});
  }
  static e2e::ProxyProcess* proxy_;
};
e2e::ProxyProcess* FrontTest::proxy_ = nullptr;

TEST_F(FrontTest, PingCarriesTheNoCacheFields) {
  auto res = fetch("GET", "/_ping");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, ".");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(res->Header("Cache-Control"),
            "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  EXPECT_EQ(res->Header("Pragma"), "no-cache");
  EXPECT_EQ(res->Header("X-Accel-Expires"), "0");
  EXPECT_TRUE(res->Header("Date").has_value());
  // The proxy must not add a request id to its answers.
  EXPECT_FALSE(res->Header("X-Request-Id").has_value());
}

TEST_F(FrontTest, RefusalsOfTheRouter) {
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
    std::vector<std::string> allow;
  };
  // HEAD is not covered by GET and gets a 405. A known method is told what is allowed, while BREW
  // and the lower-case get are answered without Allow, since method names are case-sensitive. An
  // empty allow list means that the header must be absent.
  const Case cases[] = {
      {"GET", "/", 404, "404 page not found\n", {}},
      {"GET", "/_proxy", 404, "404 page not found\n", {}},
      {"GET", "/_pingx", 404, "404 page not found\n", {}},
      {"HEAD", "/_ping", 405, "", {"GET"}},
      {"POST", "/_healthcheck", 405, "", {"GET"}},
      {"OPTIONS", "/_ping", 405, "", {"GET"}},
      {"BREW", "/_ping", 405, "", {}},
      {"get", "/_ping", 405, "", {}},
  };
  for (const auto& c : cases) {
    auto res = fetch(c.method, c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path << ": " << res.error().Message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // The 405 answers have empty bodies, while a 404 carries its text with a newline at the end.
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res->Headers("Allow"), c.allow) << c.method << " " << c.path;
    // Refusals pass the whole chain too.
    EXPECT_EQ(res->Header("Pragma"), "no-cache") << c.method << " " << c.path;
    EXPECT_EQ(res->Header("Vary"), "Origin") << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(FrontTest, CorsPreflightsAndSimpleRequests) {
  // Headers returns the values in order, so a preflight must send these three in exactly this
  // sequence, whether it is granted or refused.
  const std::vector<std::string> preflightVary = {"Origin", "Access-Control-Request-Method",
                                                  "Access-Control-Request-Headers"};
  struct Case {
    const char* name;
    std::string method;
    e2e::HeaderList headers;
    std::optional<std::string> allowOrigin;
    std::optional<std::string> allowMethods;
    std::optional<std::string> allowHeaders;
    std::optional<std::string> exposeHeaders;
  };
  // nullopt means the header must be absent. A granted preflight returns the header names in
  // canonical case: "content-type, release" becomes "Content-Type, Release". For the proxy's own
  // host the port may differ but the scheme may not. For the asset domain a subdomain is accepted,
  // but the bare domain is not.
  const Case cases[] = {
      {"asset-domain preflight",
       "OPTIONS",
       {{"Origin", "https://game.quillmere.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, release"}},
       "https://game.quillmere.example", "GET", "Content-Type, Release", std::nullopt},
      {"header outside the list",
       "OPTIONS",
       {{"Origin", "https://game.quillmere.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Secret"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"method outside the list",
       "OPTIONS",
       {{"Origin", "https://game.quillmere.example"}, {"Access-Control-Request-Method", "DELETE"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"own host on any port",
       "GET",
       {{"Origin", "https://localhost:8443"}},
       "https://localhost:8443", std::nullopt, std::nullopt, "Link"},
      {"plain scheme is another origin",
       "GET",
       {{"Origin", "http://localhost:8443"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"foreign host", "GET", {{"Origin", "https://evil.example"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"asset domain itself lacks the dot", "GET", {{"Origin", "https://quillmere.example"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto res = fetch(c.method, "/_ping", c.headers);
    ASSERT_TRUE(res) << c.name;
    // A refused origin still gets a 200; the refusal lies only in the missing Access-Control
    // headers, which the browser acts on. Preflights are answered before the router, which gives a
    // plain OPTIONS on the same path a 405.
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), c.allowMethods) << c.name;
    EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), c.allowHeaders) << c.name;
    EXPECT_EQ(res->Header("Access-Control-Expose-Headers"), c.exposeHeaders) << c.name;
    EXPECT_FALSE(res->Header("Access-Control-Allow-Credentials").has_value()) << c.name;
    if (c.method == "OPTIONS") {
      EXPECT_EQ(res->body, "") << c.name;
      EXPECT_EQ(res->Headers("Vary"), preflightVary) << c.name;
      // The browser may cache a grant for 600 seconds. A refused preflight gets no Max-Age, so the
      // expectation follows allowOrigin.
      EXPECT_EQ(res->Header("Access-Control-Max-Age"),
                c.allowOrigin ? std::optional<std::string>("600") : std::nullopt)
          << c.name;
    } else {
      // A foreign origin on a simple request still receives the normal body.
      EXPECT_EQ(res->body, ".") << c.name;
    }
  }
}

TEST_F(FrontTest, MalformedEscapeIsRefusedByTheServer) {
  // z is not a hexadecimal digit, so %zz cannot be decoded. The expected 400 differs from the
  // router's 404 and 405 and from a failure to fetch the asset.
  auto res = fetch("GET", "/_proxy/https://cdn.quillmere.example/a%zz.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

}  // namespace
}  // namespace service_test
