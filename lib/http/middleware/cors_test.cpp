/*
 * Tests the CORS policy at two levels: origin matching and header-list parsing directly, then
 * whole requests sent through the middleware. The request tests put a small handler behind the
 * middleware and record whether it was reached, which tells preflights from actual requests. They
 * share the policy of serviceOptions, so the expected maximum age, exposed header and allowed
 * names below come from there.
 */
#include "lib/http/middleware/cors.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "lib/http/server/test_support.hpp"

namespace http {
namespace {

using testing::MakeRequest;

// The service's own policy in TLS mode, for a server at localhost.
CorsOptions serviceOptions() {
  // Neither origin pattern covers plain http, and DELETE and X-Other are missing on purpose of the
  // refusal cases below; adding them here would turn those cases into grants.
  return CorsOptions{
      .allowedOrigins = {"https://localhost:*", "https://*.quillmere.example"},
      .allowedMethods = {"HEAD", "GET", "POST", "OPTIONS"},
      .allowedHeaders = {"Accept", "Authorization", "Content-Type", "Release"},
      .exposedHeaders = {"Link"},
      .maxAgeSeconds = 600,
  };
}

TEST(CorsOrigin, PatternsAndExactOrigins) {
  CorsOptions options = serviceOptions();
  options.allowedOrigins.push_back("http://Exact.Example");
  Cors cors(options);
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://localhost:41214", true},
      {"https://localhost:", true},  // "*" matches the empty text too
      {"HTTPS://LOCALHOST:8443", true},  // the origin is lower-cased
      {"https://localhost", false},
      {"http://localhost:41214", false},
      {"https://localhost.evil.example:1", false},
      {"https://assets.quillmere.example", true},
      {"https://a.b.quillmere.example", true},
      {"https://quillmere.example", false},
      {"https://evilquillmere.example", false},
      {"https://.quillmere.example", true},  // "*" may match nothing here too
      {"https:/quillmere.example", false},  // shorter than prefix and suffix together
      {"http://assets.quillmere.example", false},
      {"http://exact.example", true},
      {"http://exact.example:80", false},
      {"", false},
  };
  // The origin is streamed into the message, because the line number alone wouldn't tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(cors.OriginAllowed(c.origin), c.allowed) << c.origin;
}

TEST(CorsHeaderList, SplitsAndCanonicalises) {
  // The three names cover lower case, upper case without a blank after the comma, and the
  // punctuation that is kept. Only a hyphen raises the next letter, so "my_hdr.v2" gets a single
  // capital.
  EXPECT_EQ(Cors::ParseHeaderList("content-type, RELEASE,x-my_hdr.v2"),
            (std::vector<std::string>{"Content-Type", "Release", "X-My_hdr.v2"}));
  // Separators with nothing between them yield no empty names.
  EXPECT_EQ(Cors::ParseHeaderList(" , ,"), std::vector<std::string>{});
  // Parentheses are dropped without splitting the name or raising the letter after them.
  EXPECT_EQ(Cors::ParseHeaderList("a(b)c"), std::vector<std::string>{"Abc"});
}

// One preflight and its expected outcome. An empty origin or headers text means that the field
// isn't sent at all, not that it is sent empty.
struct PreflightCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only
  // characters that GoogleTest accepts there.
  std::string name;
  std::string origin;
  std::string method;
  std::string headers;
  bool granted;
  std::string allowHeaders;  // expected Access-Control-Allow-Headers when granted
};

class CorsPreflightTest : public ::testing::TestWithParam<PreflightCase> {};

TEST_P(CorsPreflightTest, AnswersItselfWith200AndGrantsOnlyWhatIsAllowed) {
  const auto& c = GetParam();
  bool reachedRoutes = false;
  // This handler would leave a body behind, so the zero byte count below confirms a second way
  // that it didn't run.
  Handler routes = [&](Request&, Response& res) -> boost::asio::awaitable<void> {
    reachedRoutes = true;
    res.Write("route");
    co_return;
  };
  // The Cors object is a temporary that is gone after this statement; the handler works on the
  // shared copy that AsMiddleware made.
  Handler h = Cors(serviceOptions()).AsMiddleware()(routes);
  Request req = MakeRequest("OPTIONS", "/_proxy/x");
  if (!c.origin.empty()) req.header.Set("Origin", c.origin);
  req.header.Set("Access-Control-Request-Method", c.method);
  if (!c.headers.empty()) req.header.Set("Access-Control-Request-Headers", c.headers);
  Response res;
  testing::Run(h, req, res);

  EXPECT_FALSE(reachedRoutes);
  // Status, empty body and Vary are expected alike for grants and refusals, so they are checked
  // before the two outcomes part.
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.BytesWritten(), 0u);
  EXPECT_EQ(res.Header().Values("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                      "Access-Control-Request-Headers"}));
  const Headers& h2 = res.Header();
  if (!c.granted) {
    // A refusal must leave out every one of these, including the maximum age, even when only one
    // of the checks failed.
    for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers", "Access-Control-Max-Age"}) {
      EXPECT_FALSE(h2.Has(name)) << name;
    }
    return;
  }
  EXPECT_EQ(h2.Get("Access-Control-Allow-Origin"), c.origin);
  std::string upperMethod = c.method;
  // std::toupper is defined only for values of unsigned char and EOF, hence the inner cast.
  for (char& ch : upperMethod) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(h2.Get("Access-Control-Allow-Methods"), upperMethod);
  EXPECT_EQ(h2.Get("Access-Control-Allow-Headers"), c.allowHeaders);
  // Get returns empty text both for a missing field and for an empty one; Has makes sure that the
  // field is absent when no headers were requested.
  EXPECT_EQ(h2.Has("Access-Control-Allow-Headers"), !c.allowHeaders.empty());
  EXPECT_EQ(h2.Get("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(h2.Has("Access-Control-Allow-Credentials"));
}

// Each refusal breaks one condition and keeps the others valid, so a failure points to a single
// check. In "HeaderOutsideList" one allowed name beside X-Other isn't enough for a partial grant.
INSTANTIATE_TEST_SUITE_P(
    Preflights, CorsPreflightTest,
    ::testing::Values(
        PreflightCase{"AssetDomainGetWithHeaders", "https://assets.quillmere.example", "GET",
                      "content-type, release", true, "Content-Type, Release"},
        PreflightCase{"OwnHostAnyPort", "https://localhost:3000", "GET", "", true, ""},
        PreflightCase{"MethodUpperCased", "https://localhost:3000", "post", "Origin", true,
                      "Origin"},
        PreflightCase{"HeaderOutsideList", "https://assets.quillmere.example", "GET",
                      "Content-Type, X-Other", false, ""},
        PreflightCase{"MethodNotAllowed", "https://assets.quillmere.example", "DELETE", "",
                      false, ""},
        PreflightCase{"OriginNotAllowed", "https://other.example", "GET", "", false, ""},
        PreflightCase{"NoOrigin", "", "GET", "", false, ""}),
    [](const auto& info) { return info.param.name; });

// Requests that aren't preflights must reach the handler whether or not they are granted; only the
// response fields differ. The third row sends OPTIONS without a requested method, which
// IsPreflight turns down.
TEST(CorsActualRequest, AllowedOriginAndMethodGetTheHeaders) {
  struct Case {
    std::string method, origin;
    bool granted;
  } cases[] = {
      {"GET", "https://assets.quillmere.example", true},
      {"POST", "https://localhost:1", true},
      {"OPTIONS", "https://localhost:1", true},  // OPTIONS without a requested method
      {"DELETE", "https://localhost:1", false},
      {"GET", "https://other.example", false},
      {"GET", "", false},
  };
  for (const auto& c : cases) {
    bool reachedRoutes = false;
    Handler routes = [&](Request&, Response&) -> boost::asio::awaitable<void> {
      reachedRoutes = true;
      co_return;
    };
    Request req = MakeRequest(c.method, "/_ping");
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    Response res;
    testing::Run(Cors(serviceOptions()).AsMiddleware()(routes), req, res);
    EXPECT_TRUE(reachedRoutes) << c.method << " " << c.origin;
    // Vary is expected even without an Origin field, and it names just that one, unlike the three
    // of a preflight.
    EXPECT_EQ(res.Header().Values("Vary"), std::vector<std::string>{"Origin"});
    EXPECT_EQ(res.Header().Get("Access-Control-Allow-Origin"), c.granted ? c.origin : "");
    EXPECT_EQ(res.Header().Get("Access-Control-Expose-Headers"), c.granted ? "Link" : "");
    // The maximum age belongs to preflight answers only, although the policy sets one.
    EXPECT_FALSE(res.Header().Has("Access-Control-Max-Age"));
  }
}

}  // namespace
}  // namespace http
