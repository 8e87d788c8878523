#include "lib/proxyhandler/url_reference.hpp"

#include <gtest/gtest.h>

namespace proxyhandler {
namespace {

TEST(ParseURLReference, SplitsEveryPartAndUnescapes) {
  auto url = ParseURLReference("HTTPS://u:p%40@Host.example:8080/p%20a+b?q=1%zz#f%21");
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userinfo, "u:p@");
  EXPECT_EQ(url->host, "Host.example:8080");
  EXPECT_EQ(url->path, "/p a+b");
  EXPECT_EQ(url->rawQuery, "q=1%zz");  // the query is kept as it is
  EXPECT_EQ(url->fragment, "f!");
}

TEST(ParseURLReference, ReferenceForms) {
  struct Case {
    std::string text, scheme, opaque, host, path;
  };
  const std::vector<Case> cases = {
      {"//host.example/a", "", "", "host.example", "/a"},
      {"host.example/a", "", "", "", "host.example/a"},
      {"///a", "", "", "", "///a"},
      {"https:///a", "https", "", "", "/a"},
      {"mailto:x@y", "mailto", "x@y", "", ""},
      {"https:host.example/a", "https", "host.example/a", "", ""},
      {"http://[::1%25eth0]:80/", "http", "", "[::1%eth0]:80", "/"},
      {"http://%C3%A9.example/", "http", "", "\xC3\xA9.example", "/"},
      {"http://host.example:/", "http", "", "host.example:", "/"},
      {"*", "", "", "", "*"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURLReference(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(ParseURLReference, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a%zz.example/", R"(parse "https://a%zz.example/": invalid URL escape "%zz")"},
      {"https://a%2e.example/", R"(parse "https://a%2e.example/": invalid URL escape "%2e")"},
      {"https://a.example%/", R"(parse "https://a.example%/": invalid URL escape "%")"},
      {"https://a\\b.example/", R"(parse "https://a\\b.example/": invalid character "\\" in host name)"},
      {"https://a b.example/", R"(parse "https://a b.example/": invalid character " " in host name)"},
      {"https://a.example:8o/", R"(parse "https://a.example:8o/": invalid port ":8o" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
      {"https://us er@a.example/", R"(parse "https://us er@a.example/": net/url: invalid userinfo)"},
      {"https://a.example/%zz", R"(parse "https://a.example/%zz": invalid URL escape "%zz")"},
      {"https://a.example/#%zz", R"(parse "https://a.example/#%zz": invalid URL escape "%zz")"},
      {"https://a.example/\x7f", R"(parse "https://a.example/\x7f": net/url: invalid control character in URL)"},
      {":no-scheme", R"(parse ":no-scheme": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto url = ParseURLReference(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().Message(), message);
  }
}

}  // namespace
}  // namespace proxyhandler
