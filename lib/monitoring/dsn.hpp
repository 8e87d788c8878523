#pragma once
// The address and credentials of a Sentry project, read from its DSN:
//   <scheme>://<public key>[:<secret key>]@<host>[:<port>][<path prefix>]/<project id>
// The keys are credentials: a Dsn is never printed, and errors about a DSN
// never quote any part of it.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace monitoring {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string publicKey;
  std::string secretKey;   // empty in current DSNs; legacy ones still carry it
  std::string host;        // an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the scheme's default when the DSN names none
  std::string pathPrefix;  // "" or "/some/prefix", without a trailing slash
  std::string projectId;   // decimal digits

  // The project's envelope endpoint: <scheme>://<host>[:<port>]<prefix>/api/<id>/envelope/
  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header value for protocol version 7.
  std::string AuthHeader(std::string_view client) const;
};

core::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace monitoring
