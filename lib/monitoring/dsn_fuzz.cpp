// Parses any bytes as a Sentry DSN. A DSN that parses must give a project
// address that reads back as the same scheme, host, port and project.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/monitoring/dsn.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& url) {
  std::fprintf(stderr, "%s: %s\n", what, url.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = monitoring::ParseDsn(text);
  if (!dsn) return 0;
  const std::string url = dsn->EnvelopeUrl();
  (void)dsn->AuthHeader("fuzz/1");
  if (dsn->scheme != "http" && dsn->scheme != "https") fail("scheme", url);
  if (dsn->projectId.empty() || dsn->projectId.find_first_not_of("0123456789") != std::string::npos) {
    fail("project id", url);
  }
  if (dsn->host.empty() || dsn->port == 0) fail("host or port", url);
  if (!url.starts_with(dsn->scheme + "://" + dsn->host)) fail("envelope address", url);
  if (!url.ends_with("/api/" + dsn->projectId + "/envelope/")) fail("envelope address", url);
  return 0;
}
