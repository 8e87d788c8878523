#include "lib/httpclient/url_reference.hpp"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(URLReference, SplitsEveryPartAsWrittenAndChecksTheEscapes) {
  const auto ref = SplitURLReference("HTTPS://u:p%40@Host.example:8080/p%20a+b?q=1%zz#f%21");
  EXPECT_EQ(ref.scheme, "HTTPS");
  EXPECT_EQ(ref.authority, "u:p%40@Host.example:8080");
  EXPECT_EQ(ref.path, "/p%20a+b");
  EXPECT_EQ(ref.rawQuery, "q=1%zz");  // the query is not checked
  EXPECT_EQ(ref.fragment, "f%21");
  auto host = CheckURLReference(ref);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EXPECT_EQ(*host, "Host.example:8080");
}

TEST(URLReference, ReferenceForms) {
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
    const auto ref = SplitURLReference(c.text);
    auto host = CheckURLReference(ref);
    ASSERT_TRUE(host.has_value()) << host.error().Message();
    EXPECT_EQ(ref.scheme, c.scheme);
    EXPECT_EQ(ref.opaque.value_or(""), c.opaque);
    EXPECT_EQ(*host, c.host);
    EXPECT_EQ(ref.path, c.path);
  }
}

TEST(URLReference, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a%zz.example/", R"(parse "https://a%zz.example/": invalid URL escape "%zz")"},
      {"https://a%2e.example/", R"(parse "https://a%2e.example/": invalid URL escape "%2e")"},
      {"https://a.example%/", R"(parse "https://a.example%/": invalid URL escape "%")"},
      {"https://a\\b.example/",
       R"(parse "https://a\\b.example/": invalid character "\\" in host name)"},
      {"https://a b.example/",
       R"(parse "https://a b.example/": invalid character " " in host name)"},
      {"https://a.example:8o/", R"(parse "https://a.example:8o/": invalid port ":8o" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
      {"https://us er@a.example/",
       R"(parse "https://us er@a.example/": net/url: invalid userinfo)"},
      {"https://a.example/%zz", R"(parse "https://a.example/%zz": invalid URL escape "%zz")"},
      {"https://a.example/#%zz", R"(parse "https://a.example/#%zz": invalid URL escape "%zz")"},
      {"https://a.example/\x7f",
       R"(parse "https://a.example/\x7f": net/url: invalid control character in URL)"},
      {":no-scheme", R"(parse ":no-scheme": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto host = CheckURLReference(SplitURLReference(text));
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().Message(), message);
  }
}

}  // namespace
}  // namespace httpclient
