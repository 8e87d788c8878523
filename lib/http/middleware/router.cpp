/*
 * Keeps a table of routes, each a pattern with its handlers by method, and offers it as one
 * handler that chooses by path first and by method second. Registration goes through Handle, which
 * checks its input and then finds or creates the route. Requests read the table without a lock, so
 * registration must be over before requests are served on other threads.
 */
#include "lib/http/middleware/router.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace http {

struct Router::Route {
  std::string prefix;  // the pattern without its trailing "*"
  bool wildcard = false;
  std::vector<std::pair<std::string, Handler>> methods;  // in registration order

  bool Matches(std::string_view path) const {
    return wildcard ? path.starts_with(prefix) : path == prefix;
  }
  const Handler* For(std::string_view method) const {
    for (const auto& [m, h] : methods) {
      if (m == method) return &h;
    }
    return nullptr;
  }
};

struct Router::Table {
  std::vector<Route> routes;

  // An exact pattern wins over wildcards, a longer wildcard over a shorter one.
  const Route* Find(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& r : routes) {
      if (!r.Matches(path)) continue;
      if (!r.wildcard) return &r;
      if (!best || r.prefix.size() > best->prefix.size()) best = &r;
    }
    return best;
  }

  Route& At(std::string_view pattern) {
    bool wildcard = pattern.ends_with('*');
    std::string_view prefix = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
    for (auto& r : routes) {
      if (r.wildcard == wildcard && r.prefix == prefix) return r;
    }
    routes.push_back(Route{std::string(prefix), wildcard, {}});
    // The reference points into the vector, so it holds only until a later call adds another
    // route.
    return routes.back();
  }
};

namespace {

boost::asio::awaitable<void> notFound(Response& res) {
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Header().Set("X-Content-Type-Options", "nosniff");
  res.WriteHeader(404);
  res.Write("404 page not found\n");
  co_return;
}

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {}

const std::vector<std::string_view>& Router::StandardMethods() {
  static const std::vector<std::string_view> methods{
      "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};
  return methods;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  const auto& standard = StandardMethods();
  if (std::find(standard.begin(), standard.end(), method) == standard.end()) {
    throw std::invalid_argument("router: unsupported method " + std::string(method));
  }
  // The empty check comes first so that size() - 1 cannot wrap. Without a "*" find gives npos,
  // which is never below the last index. "/a*b" has it at 2, below 3, and is refused; "/a*" has it
  // at 2, the last index, and passes.
  if (pattern.empty() || pattern.front() != '/' ||
      pattern.find('*') < pattern.size() - 1) {
    throw std::invalid_argument("router: bad pattern " + std::string(pattern));
  }
  Route& route = table_->At(pattern);
  for (auto& [m, existing] : route.methods) {
    if (m == method) {
      // Registering the same method and pattern again replaces the handler and keeps its place in
      // the Allow order.
      existing = std::move(h);
      return;
    }
  }
  route.methods.emplace_back(std::string(method), std::move(h));
}

void Router::HandleAll(std::string_view pattern, Handler h) {
  for (auto method : StandardMethods()) Handle(method, pattern, h);
}

Handler Router::AsHandler() const {
  // The captured shared pointer keeps the table alive even if the Router is destroyed before the
  // handler.
  return [table = table_](Request& req, Response& res) -> boost::asio::awaitable<void> {
    const auto& standard = StandardMethods();
    if (std::find(standard.begin(), standard.end(), req.method) == standard.end()) {
      res.WriteHeader(405);
      co_return;
    }
    const Route* route = table->Find(req.path);
    if (!route) {
      co_await notFound(res);
      co_return;
    }
    // The route was chosen by path alone, so an exact pattern that lacks this method gives 405
    // even if a wildcard over the same path has it.
    const Handler* h = route->For(req.method);
    if (!h) {
      for (const auto& entry : route->methods) res.Header().Add("Allow", entry.first);
      res.WriteHeader(405);
      co_return;
    }
    // The match ensures that the path is at least as long as the prefix, so substr stays in range:
    // with "/rpc/", "/rpc/a/b" gives "a/b" and "/rpc/" gives empty text.
    if (route->wildcard) req.params["*"] = req.path.substr(route->prefix.size());
    co_await (*h)(req, res);
  };
}

}  // namespace http

