#include "lib/http/server/request_target.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

struct TargetCase {
  std::string method;
  std::string target;
  std::string path;
  std::string decoded;
  std::string query;
};

// Names the case in test lists by what is sent, not by its bytes in memory.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.method << ' ' << c.target; }

class RoutingPathTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RoutingPathTest, PathDecodedPathAndQuery) {
  const auto& c = GetParam();
  auto got = ParseRequestTarget(c.method, c.target);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->path, c.path);
  EXPECT_EQ(got->decodedPath, c.decoded);
  EXPECT_EQ(got->rawQuery, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RoutingPathTest,
    ::testing::Values(
        // A standard escaping routes by the decoded path.
        TargetCase{"GET", "/_proxy/https://cdn.quillmere.example/My%20File.png",
                   "/_proxy/https://cdn.quillmere.example/My File.png",
                   "/_proxy/https://cdn.quillmere.example/My File.png", ""},
        // An escaped slash is the client's own escaping: kept as sent.
        TargetCase{"GET", "/_proxy/https://cdn.quillmere.example/a%2Fb",
                   "/_proxy/https://cdn.quillmere.example/a%2Fb",
                   "/_proxy/https://cdn.quillmere.example/a/b", ""},
        // Lower-case hex differs from the standard form: kept as sent.
        TargetCase{"GET", "/a%2fb", "/a%2fb", "/a/b", ""},
        // A needless escape of a letter is the client's own too.
        TargetCase{"GET", "/%41bc", "/%41bc", "/Abc", ""},
        // Characters the standard escaping would escape, but that are valid
        // in an escaped path, keep the client's form.
        TargetCase{"GET", "/a(b)!*", "/a(b)!*", "/a(b)!*", ""},
        // Characters outside a valid escaping: the decoded path is used.
        TargetCase{"GET", "/a%20b{c}", "/a b{c}", "/a b{c}", ""},
        TargetCase{"GET", "/x+y$&,;=:@", "/x+y$&,;=:@", "/x+y$&,;=:@", ""},
        // The query is never part of the path.
        TargetCase{"GET", "/_proxy/https://h.example/a.png?sig=1%2F2&x",
                   "/_proxy/https://h.example/a.png", "/_proxy/https://h.example/a.png",
                   "sig=1%2F2&x"},
        TargetCase{"GET", "/?", "/", "/", ""},
        // Absolute form: the path after the authority; none counts as "/".
        TargetCase{"GET", "http://example.org/p%20q?z", "/p q", "/p q", "z"},
        TargetCase{"GET", "http://example.org", "/", "", ""},
        TargetCase{"CONNECT", "example.org:443", "/", "", ""},
        TargetCase{"OPTIONS", "*", "*", "*", ""}));

TEST(RoutingPath, MalformedEscapesInThePathAreErrors) {
  for (const char* target : {"/a%zz", "/a%2", "/a%", "/%g1/x", "http://h.example/%%"}) {
    EXPECT_FALSE(ParseRequestTarget("GET", target).has_value()) << target;
  }
  // The query is the handler's to decode.
  EXPECT_TRUE(ParseRequestTarget("GET", "/ok?q=%zz").has_value());
}

TEST(RoutingPath, TargetsOfNoKnownFormAreErrors) {
  for (const char* target : {"", "relative/path", "mailto:x", "host:443"}) {
    EXPECT_FALSE(ParseRequestTarget("GET", target).has_value()) << target;
  }
}

TEST(EscapePath, EscapesAllButTheUnreservedAndPathSeparators) {
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("-_.~$&+,/:;=@"), "-_.~$&+,/:;=@");
  EXPECT_EQ(EscapePath("!'()*[]"), "%21%27%28%29%2A%5B%5D");
}

}  // namespace
}  // namespace http
