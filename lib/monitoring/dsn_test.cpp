/*
 * Checks ParseDsn and the two string builders of Dsn. The first test compares each parsed field
 * and the resulting address with a table, the second expects malformed texts to fail with a
 * message that quotes neither key nor host, and the third checks the header with and without a
 * secret key.
 */
#include "lib/monitoring/dsn.hpp"

#include <gtest/gtest.h>

namespace monitoring {
namespace {

constexpr std::string_view kDsnKey = "f00dfeedcafe4bad8badc0ffee123456";

TEST(DsnTest, ParsesValidDsns) {
  struct Case {
    std::string text;
    Dsn want;
    std::string envelopeUrl;
  };
  const std::string key(kDsnKey);
  // The rows cover, in order, a default port, an explicit port, a secret key with a path prefix, a
  // bracketed IPv6 host with a trailing slash, and an explicit port equal to the default, which is
  // left out of the address again.
  const Case cases[] = {
      {"https://" + key + "@o1.ingest.sentry.io/4505",
       {"https", key, "", "o1.ingest.sentry.io", 443, "", "4505"},
       "https://o1.ingest.sentry.io/api/4505/envelope/"},
      {"http://" + key + "@127.0.0.1:9000/42",
       {"http", key, "", "127.0.0.1", 9000, "", "42"},
       "http://127.0.0.1:9000/api/42/envelope/"},
      {"https://" + key + ":legacysecret@sentry.example:8443/relay/eu/7",
       {"https", key, "legacysecret", "sentry.example", 8443, "/relay/eu", "7"},
       "https://sentry.example:8443/relay/eu/api/7/envelope/"},
      {"http://" + key + "@[::1]:9000/3/",
       {"http", key, "", "[::1]", 9000, "", "3"},
       "http://[::1]:9000/api/3/envelope/"},
      {"https://" + key + "@sentry.example:443/1",
       {"https", key, "", "sentry.example", 443, "", "1"},
       "https://sentry.example/api/1/envelope/"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.text);
    // A failed ASSERT leaves the test, so the lines below never read a failed result. The row is
    // named by its address, which holds no key.
    ASSERT_TRUE(dsn) << c.envelopeUrl << ": " << dsn.error().Message();
    EXPECT_EQ(dsn->scheme, c.want.scheme);
    EXPECT_EQ(dsn->publicKey, c.want.publicKey);
    EXPECT_EQ(dsn->secretKey, c.want.secretKey);
    EXPECT_EQ(dsn->host, c.want.host);
    EXPECT_EQ(dsn->port, c.want.port);
    EXPECT_EQ(dsn->pathPrefix, c.want.pathPrefix);
    EXPECT_EQ(dsn->projectId, c.want.projectId);
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelopeUrl);
  }
}

TEST(DsnTest, RejectsInvalidDsnsWithoutQuotingThem) {
  const std::string key(kDsnKey);
  // In the row with a line break, the first colon after the scheme lies in the injected header, so
  // the public key is taken to include the break and is refused. The comma row fails the same
  // check, since everything up to the @ counts as the key.
  const std::string cases[] = {
      "",
      "sentry.example/1",
      "ftp://" + key + "@sentry.example/1",
      "https://sentry.example/1",
      "https://@sentry.example/1",
      "https://" + key + "@/1",
      "https://" + key + "@sentry.example",
      "https://" + key + "@sentry.example/",
      "https://" + key + "@sentry.example/project",
      "https://" + key + "@sentry.example:0/1",
      "https://" + key + "@sentry.example:65536/1",
      "https://" + key + "@sentry.example:80x/1",
      "https://" + key + "@sentry.example/1?x=y",
      "https://" + key + ", sentry_key=other@sentry.example/1",
      "https://" + key + "\r\nX-Evil: 1@sentry.example/1",
      "https://" + key + "@bad host/1",
      "https://" + key + "@sentry.example/a b/1",
  };
  for (const auto& text : cases) {
    auto dsn = ParseDsn(text);
    // The pointer difference gives the row's index, which identifies it without printing the DSN.
    ASSERT_FALSE(dsn) << "accepted case #" << (&text - cases);
    EXPECT_TRUE(dsn.error().Message().starts_with("invalid DSN: "));
    EXPECT_EQ(dsn.error().Message().find(key), std::string::npos) << dsn.error().Message();
    EXPECT_EQ(dsn.error().Message().find("sentry.example"), std::string::npos) << dsn.error().Message();
  }
}

TEST(DsnTest, AuthHeaderCarriesVersionClientAndKey) {
  auto dsn = ParseDsn("https://" + std::string(kDsnKey) + "@sentry.example/1");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->AuthHeader("client/1.0"),
            "Sentry sentry_version=7, sentry_client=client/1.0, sentry_key=" + std::string(kDsnKey));
  auto legacy = ParseDsn("https://" + std::string(kDsnKey) + ":s3cret@sentry.example/1");
  ASSERT_TRUE(legacy);
  // Matching the end of the value also pins the secret as its last item.
  EXPECT_TRUE(legacy->AuthHeader("c/1").ends_with(", sentry_secret=s3cret"));
}

}  // namespace
}  // namespace monitoring
