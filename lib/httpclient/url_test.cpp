#include "lib/httpclient/url.hpp"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(UrlParse, KeepsTheParts) {
  struct Case {
    std::string text, scheme, host, port, path, query;
  };
  for (const auto& c : std::vector<Case>{
           {"https://assets.quillmere.example/a/b.png", "https", "assets.quillmere.example", "", "/a/b.png", ""},
           {"HTTP://Assets.Quillmere.Example:8080/x?y=1&z", "http", "assets.quillmere.example", "8080", "/x", "y=1&z"},
           {"http://[::1]:81/p", "http", "::1", "81", "/p", ""},
           {"http://host", "http", "host", "", "", ""},
           {"http://host/p#frag@evil.example", "http", "host", "", "/p", ""},
           {"http://host/a b/%41", "http", "host", "", "/a b/%41", ""},
       }) {
    auto url = Url::Parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->rawQuery, c.query) << c.text;
  }
}

// Texts that two URL parsers could read as different hosts are refused.
TEST(UrlParse, RefusesAmbiguousOrBrokenAuthorities) {
  for (const char* text : {
           "http://evil.example\\@assets.quillmere.example/",
           "http://user@assets.quillmere.example/",
           "http://evil.example@assets.quillmere.example/",
           "http://assets.quillmere.example\\.evil.example/",
           "http://a b.example/",
           "http://host:0/",
           "http://host:65536/",
           "http://host:8x/",
           "http://::1/",
           "http://[::1/",
           "http:///path",
           "//host/path",
           "host/path",
           "1http://host/",
       }) {
    EXPECT_FALSE(Url::Parse(text)) << text;
  }
}

TEST(UrlParse, EscapesWhatARequestLineCannotCarry) {
  auto url = Url::Parse("http://h/a b/\"q\"/%41/\x7f\xc3\xa9?x=1 2");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->RequestTarget(), "/a%20b/%22q%22/%41/%7F%C3%A9?x=1%202");
  EXPECT_EQ(url->String(), "http://h/a%20b/%22q%22/%41/%7F%C3%A9?x=1%202");

  auto bare = Url::Parse("http://[::1]:8080");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->String(), "http://[::1]:8080/");
  EXPECT_EQ(bare->EffectivePort(), "8080");
  EXPECT_EQ(Url::Parse("https://h/")->EffectivePort(), "443");
}

}  // namespace
}  // namespace httpclient
