#pragma once
// The configuration record: built-in defaults from New(), adjusted by the
// command line, then read-only for the life of the process.

#include <cstdint>
#include <string>

namespace config {

// Build-time identity values.
extern const std::string VERSION;
extern const std::string BUILDDATE;
extern const std::string DISTRIBUTION;
extern const std::string ENVIRONMENT;
extern const std::string SENTRY_DSN;
// Build settings of the asset cache.
extern const std::string ASSET_DOMAIN;
extern const std::string HEALTHCHECK_URL;
// Byte budget of the cached assets: beyond it the least recently used go.
extern const std::int64_t CACHE_BYTES;
// The name clients reach the service by on this machine: the common name of
// the built-in certificate.
extern const std::string LOCAL_HOST_NAME;

struct ServiceConfig {
  std::string Listen;
  std::string WorkingDirectory;
};

struct SSLConfig {
  bool Enabled = false;
  std::string Cert;
  std::string Key;
};

struct LoggingConfig {
  std::string Level;
  bool JSON = false;
  bool Concise = false;
};

struct MonitoringConfig {
  struct {
    bool Enabled = false;
    std::string DSN;
    bool Debug = false;
  } Sentry;
};

struct HealthCheckConfig {
  std::string AssetURL;
};

struct Config {
  ServiceConfig Service;
  SSLConfig SSL;
  LoggingConfig Logging;
  MonitoringConfig Monitoring;
  HealthCheckConfig HealthCheck;
};

// A record with the built-in defaults. Ends the process when the current
// working directory cannot be determined.
Config New();

// Joins with "/" and cleans the result as a slash-separated path: repeated
// slashes, "." and ".." elements are folded; backslashes are ordinary.
std::string JoinPath(std::string_view dir, std::string_view elem);
std::string CleanPath(std::string_view path);

}  // namespace config
