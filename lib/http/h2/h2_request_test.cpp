/*
 * Feeds decoded HTTP/2 header fields into H2RequestHead and checks the Request that Build makes of
 * them. One helper lists the pseudo-header fields with extra fields after them, the other adds
 * such a list in order and builds. The tests of the size bound, the announced length and the
 * Expect field ask the head directly, without Build.
 */
#include "lib/http/h2/h2_request.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields requestFields(std::string method, std::string path, Fields extra = {}) {
  Fields f = {{":method", std::move(method)}, {":scheme", "https"}, {":path", std::move(path)},
              {":authority", "localhost:41214"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

Request build(const Fields& fields, bool* ok = nullptr) {
  // A bound of 1 MiB keeps TooLarge() out of these tests: past it, Add drops fields silently and
  // Build would see a partial head.
  H2RequestHead head(1 << 20);
  for (const auto& [n, v] : fields) head.Add(n, v);
  Request req;
  auto built = head.Build(req);
  // On failure the returned Request keeps its defaults, as Build parses the target before it fills
  // anything.
  if (ok) *ok = built.has_value();
  return req;
}

// The routing path follows the HTTP/1.1 rule exactly: decoded, unless the
// client's own escaping must be kept.
TEST(H2RequestHead, RoutingPathIsTheHTTP11One) {
  struct Case {
    std::string path;
    std::string routed, decoded, query;
  };
  // An escaped slash keeps the client's form in the routed path, so /a%2Fb is not taken for the
  // two segments /a/b, while an escaped space is decoded in both paths.
  const Case cases[] = {
      {"/_ping", "/_ping", "/_ping", ""},
      {"/_proxy/https://a.quillmere.example/x.png?v=2", "/_proxy/https://a.quillmere.example/x.png",
       "/_proxy/https://a.quillmere.example/x.png", "v=2"},
      {"/a%20b", "/a b", "/a b", ""},
      {"/a%2Fb", "/a%2Fb", "/a/b", ""},
      {"/?only=query", "/", "/", "only=query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool ok = false;
    Request req = build(requestFields("GET", c.path), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.path, c.routed);
    EXPECT_EQ(req.decodedPath, c.decoded);
    EXPECT_EQ(req.rawQuery, c.query);
    EXPECT_EQ(req.Proto(), "HTTP/2.0");
    EXPECT_EQ(req.host, "localhost:41214");
  }
}

TEST(H2RequestHead, MalformedEscapeIsABadRequest) {
  bool ok = true;
  build(requestFields("GET", "/a%zz"), &ok);
  EXPECT_FALSE(ok);
}

TEST(H2RequestHead, FieldsAsHandlersExpectThem) {
  Request req = build(requestFields("POST", "/rpc/WebServerAPI/Ping",
                                    {{"content-type", "application/json"},
                                     {"x-request-id", "abc"},
                                     {"cookie", "a=1"},
                                     {"cookie", "b=2"}}));
  EXPECT_EQ(req.method, "POST");
  // Canonical names, as HTTP/1.1 clients usually send them.
  ASSERT_GE(req.header.Fields().size(), 2u);
  // Build appends the joined cookie last, so the first field is the first ordinary one added.
  EXPECT_EQ(req.header.Fields()[0].first, "Content-Type");
  EXPECT_EQ(req.header.Get("X-Request-Id"), "abc");
  // Split cookie fields become the one field HTTP/1.1 would carry.
  EXPECT_EQ(req.header.Values("Cookie"), std::vector<std::string>{"a=1; b=2"});
  // Pseudo-header fields are not header fields.
  EXPECT_FALSE(req.header.Has(":path"));
  EXPECT_FALSE(req.header.Has(":authority"));
}

TEST(H2RequestHead, HostFieldStandsInForAMissingAuthority) {
  Request req = build({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "example:1"}});
  EXPECT_EQ(req.host, "example:1");
}

TEST(H2RequestHead, ConnectTargetsItsAuthority) {
  bool ok = false;
  // No :path here: the target comes from :authority, and the routing path is still a plain slash.
  Request req = build({{":method", "CONNECT"}, {":authority", "example:443"}}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(req.target, "example:443");
  EXPECT_EQ(req.path, "/");
}

TEST(H2RequestHead, HeaderListSizeIsBounded) {
  // 32 octets of overhead per field count towards the bound, as HTTP/2 sizes lists.
  H2RequestHead head(100);
  head.Add(":method", "GET");  // 7 + 3 + 32 = 42
  head.Add(":path", "/");      // 5 + 1 + 32 = 38 -> 80
  EXPECT_FALSE(head.TooLarge());
  // The running size counts dropped fields too, so the head stays too large whatever follows.
  head.Add("x-a", "b");  // 3 + 1 + 32 -> 116
  EXPECT_TRUE(head.TooLarge());
}

TEST(H2RequestHead, ContentLengthAndExpect) {
  H2RequestHead head(1 << 20);
  for (const auto& [n, v] : requestFields("POST", "/", {{"content-length", "12"}, {"expect", "100-Continue"}})) {
    head.Add(n, v);
  }
  EXPECT_EQ(head.ContentLength(), 12u);
  EXPECT_TRUE(head.ExpectsContinue());

  H2RequestHead bad(1 << 20);
  // from_chars reads 12 and stops at x; the end check then refuses the value, so no partial number
  // is reported.
  bad.Add("content-length", "12x");
  EXPECT_FALSE(bad.ContentLength().has_value());
}

}  // namespace
}  // namespace http
