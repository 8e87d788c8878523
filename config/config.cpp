/*
 * Supplies the built-in configuration and the path folding it relies on. New() finds the current
 * directory and passes it through JoinPath, which leaves the folding to CleanPath; both work on
 * text alone and never look at the file system. Error monitoring is switched on only when the
 * build supplies a DSN.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config/buildinfo.hpp"
#include "lib/core/error.hpp"
#include "lib/core/plainlog.hpp"

namespace config {

const std::string VERSION = buildinfo::kVersion;
const std::string DISTRIBUTION = "desktop";
const std::string ENVIRONMENT = "release";
const std::string SENTRY_DSN = buildinfo::kSentryDsn;
const std::string ASSET_DOMAIN = buildinfo::kAssetDomain;
const std::string HEALTHCHECK_URL = buildinfo::kHealthcheckUrl;
const std::int64_t CACHE_BYTES = buildinfo::kCacheBytes;
const std::string LOCAL_HOST_NAME = buildinfo::kLocalHostName;

// Keeps a stack of elements, in which ".." removes the last real one: "/a/b/../c" gives "/a/c".
// With nothing left to remove, a rooted path drops the ".." and a relative one keeps it, so
// "a/../.." gives "..". The views point into `path`, and an empty result becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::string_view dir, std::string_view elem) {
  // Without this case an empty `dir` would turn "ephemeral" into the rooted "/ephemeral".
  if (dir.empty()) return CleanPath(elem);
  if (elem.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += elem;
  return CleanPath(joined);
}

Config New() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      core::plainlog::Fatalf("could not get current working directory: {}",
                             core::ErrnoError("getcwd: ", errno).Message());
    }
    // ERANGE means the path did not fit, so the buffer doubles, 4096 to 8192 and so on.
    buf.resize(buf.size() * 2);
  }
  Config c;
  c.Service.Listen = "0.0.0.0:41214";
  c.Service.WorkingDirectory = JoinPath(buf.data(), "ephemeral");
  c.Logging.Level = "ERROR";
  c.HealthCheck.AssetURL = HEALTHCHECK_URL;
  if (!SENTRY_DSN.empty()) {
    c.Monitoring.Sentry.Enabled = true;
    c.Monitoring.Sentry.DSN = SENTRY_DSN;
  }
  return c;
}

}  // namespace config
