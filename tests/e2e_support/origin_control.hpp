#pragma once
// Drives the test origin (tests/origin/origin.py) through its control routes:
// scripted answers per path, and what the origin has seen.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "lib/core/error.hpp"

namespace e2e {

struct OriginConnections {
  std::int64_t https = 0;
  std::int64_t http = 0;
};

class Origin {
 public:
  // controlUrl: $SANDBOX_ORIGIN_CONTROL, else "http://127.0.0.1/_origin".
  Origin();
  explicit Origin(std::string controlUrl);

  // Forgets scripted routes, counters and the request log.
  core::Status Reset();

  // Scripts the answer for `path` (fields as documented in origin.py), e.g.
  // Route("/a.png", {{"status", 503}}) or {{"size", 1 << 20}, {"delay_body", 2}}.
  core::Status Route(std::string_view path, boost::json::object answer);
  // Answers used one per request in order; the last one repeats.
  core::Status RouteSequence(std::string_view path, boost::json::array answers);
  core::Status RemoveRoute(std::string_view path);
  // Lets answers held at gate `name` ({{"hold_body", name}}) finish, and
  // later ones pass at once. Reset opens every gate.
  core::Status OpenGate(std::string_view name);

  // How many requests reached `path` (the raw request path, without query).
  core::Result<std::int64_t> Requests(std::string_view path);
  core::Result<OriginConnections> Connections();
  // The last requests, oldest first: objects with method, target, path,
  // scheme, connection and headers ([[name, value], ...]).
  core::Result<boost::json::array> RequestLog();

 private:
  core::Result<boost::json::value> call(std::string method, std::string_view endpoint,
                                        std::string body = {});
  std::string controlUrl_;
};

}  // namespace e2e
