#pragma once

#include <memory>

#include "lib/http/message/message.hpp"
#include "lib/log/logger.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace proxyhandler {

// Serves the URL in the route's wildcard through the cache: the first value
// of each kept upstream field (replacing what middleware set), status 200
// and the payload, sent from the cache's own buffer without a copy, or for a
// large copy read from its file in pieces while it is sent. A single byte
// range ("Range: bytes=a-b", "a-", "-n") is answered 206 with the same
// fields and Content-Range, or 416 when it starts past the end; other Range
// values, several ranges among them, are answered whole. Answers 200 and 206
// say "Accept-Ranges: bytes". A
// failed lookup is answered 500 with an empty body, or 503 when a clean copy
// could not be read for a passing shortage of descriptors or memory. A HEAD
// request gets the same head; the server leaves the body out.
http::Handler ProxyHandler(std::shared_ptr<proxycache::ProxyCache> cache, slog::Logger logger);

}  // namespace proxyhandler
