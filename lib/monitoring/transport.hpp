#pragma once
// Delivers one envelope to the project's envelope endpoint over libcurl:
// TLS verified against the system's trust store, no proxy taken from the
// environment, no redirects, the key only in the X-Sentry-Auth header.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/monitoring/dsn.hpp"

namespace monitoring {

class Transport {
 public:
  // Fails only when libcurl cannot be initialised.
  static core::Result<Transport> New(const Dsn& dsn);

  // Blocks until the server answered, the time limit passed or `abort`
  // became true (checked about once a second while the transfer stalls).
  // Errors name the failure, never the key.
  core::Status Send(std::string_view envelope, const std::atomic<bool>& abort) const;

 private:
  Transport(std::string url, std::string auth) : url_(std::move(url)), auth_(std::move(auth)) {}
  std::string url_;
  std::string auth_;
};

}  // namespace monitoring
