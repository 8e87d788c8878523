/*
 * Wraps a handler so that, by the time it is called, the conditional fields are gone from the
 * request and the no-cache fields stand on the response.
 */
#include "lib/http/middleware/no_cache.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace http {
namespace {

constexpr std::array<std::string_view, 6> kConditionalFields{
    "ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNoCacheFields{{
    {"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"},
    {"Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0"},
    {"Pragma", "no-cache"},
    {"X-Accel-Expires", "0"},
}};

}  // namespace

Middleware NoCache() {
  return [](Handler next) -> Handler {
    // Not a coroutine (see Answered).
    return [next = std::move(next)](Request& req, Response& res) {
      for (auto name : kConditionalFields) req.header.Del(name);
      for (auto [name, value] : kNoCacheFields) res.Header().Set(name, value);
      // Nothing is done to the headers after this call, so whatever the handler sets in place of
      // the no-cache fields is what remains.
      return next(req, res);
    };
  };
}

}  // namespace http
