#pragma once
// The request router: literal path patterns, optionally ending in "*" (which
// matches the whole rest of the path, slashes and the empty rest included),
// each with a handler per method. Built once, then shared read-only by every
// connection.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message/message.hpp"

namespace http {

class Router {
 public:
  Router();

  // Registers `h` for `method` (one of the nine standard methods) on `pattern`.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  // Registers `h` for every standard method on `pattern`.
  void HandleAll(std::string_view pattern, Handler h);

  // The handler that routes requests by `req.path`. It shares the route
  // table, so later registrations are seen (register everything first).
  Handler AsHandler() const;

  // The nine methods a route can be registered for.
  static const std::vector<std::string_view>& StandardMethods();

 private:
  struct Route;
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace http
