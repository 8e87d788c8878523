// The client's TLS as it meets a real server: the sandbox's origin, whose
// certificate names assets.quillmere.example and cdn.quillmere.example and
// whose CA the sandbox adds to the system's trust store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "lib/core/context.hpp"
#include "lib/core/read_file.hpp"
#include "lib/httpclient/dns_cache.hpp"
#include "lib/httpclient/transport.hpp"

namespace httpclient {
namespace {

core::Result<Response> fetch(Transport& transport, const std::string& uri) {
  auto url = Url::Parse(uri);
  if (!url) return std::unexpected(url.error());
  auto body = std::make_shared<BodyCollector>();
  std::promise<Transport::Outcome> ended;
  transport.StartRoundTrip(
      core::Context::Background(), *url, body, {},
      [&ended](Transport::Outcome outcome) { ended.set_value(std::move(outcome)); });
  auto outcome = ended.get_future().get();
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome) (*outcome)->body = body->Take();
  return *outcome;
}

TEST(UpstreamTls, TheServersCertificateMustNameTheHostDialed) {
  const char* root = std::getenv("SANDBOX_ORIGIN_ROOT");
  ASSERT_NE(root, nullptr) << "runs in the sandbox, with its origin";
  const std::string asset =
      core::ReadFile((std::filesystem::path(root) / "healthcheck.png").string()).value();
  struct Case {
    std::string url;
    bool verified;
  };
  const Case cases[] = {
      {"https://assets.quillmere.example/healthcheck.png", true},
      {"https://cdn.quillmere.example/healthcheck.png", true},
      // The same server, reached by names and an address its certificate does not carry.
      {"https://localhost/healthcheck.png", false},
      {"https://127.0.0.1/healthcheck.png", false},
  };
  DnsCache dns;
  Transport transport(dns, {.userAgent = "upstream-tls-test"});
  for (const Case& c : cases) {
    auto r = fetch(transport, c.url);
    if (!c.verified) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_NE(r.error().Message().find("tls: "), std::string::npos)
          << c.url << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->statusCode, 200) << c.url;
    EXPECT_EQ(r->body, asset) << c.url;
  }
}

}  // namespace
}  // namespace httpclient
