/*
 * Decides whether a request names a host that the service goes by, and answers 421 before the next
 * handler is called if it does not. The host text is cut down to its name or address, tried as an
 * IP literal, then compared with the configured names. The middleware applies that check to the
 * request's host and to each Host field, and one refusal is enough.
 */
#include "lib/http/middleware/host_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/http/h2/h2_response.hpp"

namespace http {
namespace {

bool isAddress(int family, std::string_view text) {
  std::string copy(text);
  unsigned char out[sizeof(in6_addr)];
  return inet_pton(family, copy.c_str(), out) == 1;
}

// The host of a Host value without its port; "[::1]:80" gives "::1" and
// marks it bracketed.
std::string_view hostPart(std::string_view host, bool& bracketed) {
  bracketed = host.starts_with('[');
  if (bracketed) {
    auto close = host.find(']');
    // Without a closing bracket the text keeps its "[", fails as an address and is refused.
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  // A single colon starts a port; two or more are taken as a bare IPv6 literal and left whole, so
  // "localhost:80" gives "localhost" while "::1" stays "::1".
  if (auto colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  if (host.empty()) return true;
  bool bracketed = false;
  std::string_view name = hostPart(host, bracketed);
  // Brackets may hold nothing but an IPv6 literal, so "[localhost]" is refused although the name
  // is listed.
  if (bracketed) return isAddress(AF_INET6, name);
  if (isAddress(AF_INET, name) || isAddress(AF_INET6, name)) return true;
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::ranges::any_of(names, [&](const std::string& n) { return EqualFold(n, name); });
}

Middleware RefuseForeignHostNames(std::vector<std::string> names) {
  return [names = std::move(names)](Handler next) -> Handler {
    // Not a coroutine (see Answered).
    return [names, next = std::move(next)](Request& req, Response& res) {
      bool allowed = HostAllowed(req.host, names);
      for (const auto& value : req.header.Values("Host")) allowed = allowed && HostAllowed(value, names);
      if (!allowed) {
        WriteServerError(res, 421);
        return Answered();
      }
      return next(req, res);
    };
  };
}

}  // namespace http
