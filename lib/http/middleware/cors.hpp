#pragma once
// Cross-origin resource sharing: answers preflight requests itself and marks
// the answers to allowed cross-origin requests, so that pages from the
// allowed origins may call this service from a browser. Credentials are never
// allowed.

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message/message.hpp"

namespace http {

struct CorsOptions {
  // Exact origins, or patterns with one "*" standing for any text
  // ("https://*.example.org", "http://localhost:*").
  std::vector<std::string> allowedOrigins;
  // OPTIONS is always accepted in addition.
  std::vector<std::string> allowedMethods;
  // "Origin" is always accepted in addition.
  std::vector<std::string> allowedHeaders;
  std::vector<std::string> exposedHeaders;
  int maxAgeSeconds = 0;  // 0: no Access-Control-Max-Age
};

class Cors {
 public:
  explicit Cors(const CorsOptions& options);

  // The step for a middleware chain. Preflights never reach `next`.
  Middleware AsMiddleware() const;

  bool OriginAllowed(std::string_view origin) const;
  bool MethodAllowed(std::string_view method) const;
  bool HeadersAllowed(const std::vector<std::string>& canonicalNames) const;

  // Answers a preflight request: always 200, with the grant only when the
  // origin, the method and every requested header are allowed.
  void HandlePreflight(const Request& req, Response& res) const;
  // Adds the CORS fields of an actual request to the response.
  void HandleActualRequest(const Request& req, Response& res) const;

  static bool IsPreflight(const Request& req);
  // "content-type, x-custom" -> {"Content-Type", "X-Custom"}: split at commas
  // and blanks; characters other than letters, digits, "-", "." and "_" dropped.
  static std::vector<std::string> ParseHeaderList(std::string_view list);

 private:
  struct Pattern {
    std::string prefix;
    std::string suffix;
  };
  std::vector<std::string> exactOrigins_;
  std::vector<Pattern> originPatterns_;
  std::vector<std::string> methods_;
  std::vector<std::string> headers_;
  std::string exposed_;
  int maxAge_;
};

}  // namespace http
