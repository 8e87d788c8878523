#pragma once
// The guard against DNS rebinding. Any web page can point a name of its own
// at 127.0.0.1 and then talk to a loopback service as its own same-origin
// server. Such a request still carries the page's name in Host (or in
// :authority over HTTP/2), so a service on loopback answers 421 (Misdirected
// Request) to any host name other than the ones it goes by. IP literals stay
// accepted: a page reached through an IP literal cannot rebind it.
//
//   chain.push_back(http::RefuseForeignHostNames({"localhost", certificateName}));

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message/message.hpp"

namespace http {

// True when `host` (a Host value: a name or an IP literal, with or without
// a port) is an IP literal, empty, or one of `names` (compared without
// regard to case or a trailing dot).
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);

// Answers 421 when the request's host or any Host field names another host.
Middleware RefuseForeignHostNames(std::vector<std::string> names);

}  // namespace http
