/*
 * Looks up the test environment in variables, with fallbacks for some of them, and makes scratch
 * directories. One helper does the lookups, so a variable that is set but empty counts as unset
 * for each caller.
 */
#include "e2e_support/sandbox_env.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace e2e {
namespace {

std::string env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

bool InSandbox() { return env("SANDBOX") == "1"; }

std::filesystem::path ProxyBinary() { return env("ASSETS_PROXY_BIN", ASSETS_PROXY_DEFAULT_BIN); }

std::filesystem::path DevCa() { return env("ASSETS_PROXY_DEV_CA"); }

std::string OriginUrl() { return env("SANDBOX_ORIGIN_URL", "https://assets.quillmere.example"); }

core::Result<std::filesystem::path> MakeTempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::path(env("TMPDIR", "/tmp")) / prefix).string() + ".XXXXXX";
  // mkdtemp writes the six random characters over the X's in place, so the string must be writable
  // and holds the result.
  if (mkdtemp(pattern.data()) == nullptr) {
    return core::Fail(core::ErrnoError("mkdtemp: ", errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace e2e
