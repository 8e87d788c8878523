#include "lib/proxyhandler/screening.hpp"

#include <gtest/gtest.h>

namespace proxyhandler {
namespace {

TEST(ScreenDestination, Table) {
  struct Case {
    std::string method;
    std::string destination;
    Verdict verdict;
    std::string host;  // as the log shows it
  };
  const std::vector<Case> cases = {
      {"GET", "https://assets.quillmere.example/a.png", Verdict::Pass, "assets.quillmere.example"},
      {"HEAD", "https://assets.quillmere.example/a.png", Verdict::Pass, "assets.quillmere.example"},
      {"OPTIONS", "https://assets.quillmere.example/a.png", Verdict::Pass, "assets.quillmere.example"},
      {"GET", "https://ASSETS.Quillmere.EXAMPLE/a.png", Verdict::Pass, "ASSETS.Quillmere.EXAMPLE"},
      {"GET", "https://.quillmere.example/a.png", Verdict::Pass, ".quillmere.example"},
      {"GET", "https://a.b.quillmere.example/a b.png", Verdict::Pass, "a.b.quillmere.example"},
      {"GET", "//assets.quillmere.example/a.png", Verdict::Pass, "assets.quillmere.example"},
      {"GET", "ftp://assets.quillmere.example/a.png", Verdict::Pass, "assets.quillmere.example"},
      {"GET", "https://user@assets.quillmere.example/", Verdict::Pass, "assets.quillmere.example"},
      // The domain itself lacks the leading dot.
      {"GET", "https://quillmere.example/a.png", Verdict::BadHost, "quillmere.example"},
      {"GET", "https://assets.quillmere.example:443/a.png", Verdict::BadHost, "assets.quillmere.example:443"},
      {"GET", "https://assets.quillmere.example./a.png", Verdict::BadHost, "assets.quillmere.example."},
      {"GET", "https://badquillmere.example/", Verdict::BadHost, "badquillmere.example"},
      {"GET", "https://EVIL.example/x", Verdict::BadHost, "EVIL.example"},
      {"GET", "https://evil.example#.quillmere.example", Verdict::BadHost, "evil.example"},
      {"GET", "https://evil.example?.quillmere.example", Verdict::BadHost, "evil.example"},
      {"GET", "https://assets.quillmere.example@evil.example/", Verdict::BadHost, "evil.example"},
      {"GET", "https://evil.example/.quillmere.example", Verdict::BadHost, "evil.example"},
      {"GET", "assets.quillmere.example/a.png", Verdict::BadHost, ""},
      // The upstream client reads a host as written, so an escaped host would
      // be fetched under a name other than the one screened.
      {"GET", "https://%C3%A9.quillmere.example/", Verdict::BadHost, "\xC3\xA9.quillmere.example"},
      {"GET", "https://a%25b.quillmere.example/", Verdict::BadHost, "a%b.quillmere.example"},
      {"GET", "https://\xC3\xA9.quillmere.example/", Verdict::BadHost, "\xC3\xA9.quillmere.example"},
      {"GET", "", Verdict::BadHost, ""},
      {"GET", "https://assets.quillmere.%zzexample/a.png", Verdict::BadURL, ""},
      {"GET", "https://evil.example%5c.quillmere.example/", Verdict::BadURL, ""},
      {"GET", "https://evil.example\\.quillmere.example/", Verdict::BadURL, ""},
      {"GET", "https://assets.quillmere.example:https/", Verdict::BadURL, ""},
      {"GET", "https://assets.quillmere.example/%zz", Verdict::BadURL, ""},
      {"POST", "https://assets.quillmere.example/a.png", Verdict::BadMethod, ""},
      {"get", "https://assets.quillmere.example/a.png", Verdict::BadMethod, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.destination);
    const auto screening = ScreenDestination(c.method, c.destination, "quillmere.example");
    EXPECT_EQ(screening.verdict, c.verdict);
    EXPECT_EQ(screening.host, c.host);
    EXPECT_EQ(screening.parseError.has_value(), c.verdict == Verdict::BadURL);
  }
}

// What passes is handed on as the client reads it, from the same split: a
// destination the client cannot fetch still passes and carries the reason.
TEST(ScreenDestination, APassingDestinationCarriesWhatTheClientFetches) {
  struct Case {
    std::string destination;
    std::string fetched;  // Url::String(), or the parse error
  };
  const std::vector<Case> cases = {
      {"https://ASSETS.Quillmere.EXAMPLE/a b.png?x=1#frag",
       "https://assets.quillmere.example/a%20b.png?x=1"},
      {"HTTP://assets.quillmere.example", "http://assets.quillmere.example/"},
      {"https://assets.quillmere.example/%41/?", "https://assets.quillmere.example/%41/"},
      {"ftp://assets.quillmere.example/a.png", "ftp://assets.quillmere.example/a.png"},
      {"//assets.quillmere.example/a.png",
       R"(parse "//assets.quillmere.example/a.png": missing protocol scheme)"},
      {"https://user@assets.quillmere.example/",
       R"(parse "https://user@assets.quillmere.example/": user information is not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto screening = ScreenDestination("GET", c.destination, "quillmere.example");
    ASSERT_EQ(screening.verdict, Verdict::Pass);
    EXPECT_EQ(screening.destination ? screening.destination->String()
                                    : screening.destination.error().Message(),
              c.fetched);
    // The text alone, parsed by the client, reads the same.
    const auto parsed = httpclient::Url::Parse(c.destination);
    EXPECT_EQ(parsed ? parsed->String() : parsed.error().Message(), c.fetched);
  }
}

}  // namespace
}  // namespace proxyhandler
