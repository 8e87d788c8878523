/*
 * Splits a DSN into its parts and builds the request address and the credential header from them.
 * ParseDsn works from left to right: scheme, keys up to the @, host and port up to the next slash,
 * then the path, whose last segment is the project id. A part that fails its check ends the parse
 * with an error, so EnvelopeUrl and AuthHeader join the stored parts without escaping them.
 */
#include "lib/monitoring/dsn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace monitoring {
namespace {

core::Error invalid(std::string_view why) { return core::Error(fmt::format("invalid DSN: {}", why)); }

// Keys travel inside a comma-separated header value: anything beyond these
// characters could end or extend the header.
bool isKey(std::string_view s) {
  // The parameter is unsigned char because std::isalnum is undefined for the negative values a
  // plain char can hold.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isHost(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '[') {
    // More than two characters means the brackets hold something, so [] is refused. Only the
    // characters are checked, not the shape of the address.
    return s.size() > 2 && s.back() == ']' &&
           std::all_of(s.begin() + 1, s.end() - 1, [](unsigned char c) {
             return std::isxdigit(c) || c == ':' || c == '.';
           });
  }
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

std::uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

core::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return core::Fail(invalid("missing scheme"));
  dsn.scheme = std::string(text.substr(0, schemeEnd));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return core::Fail(invalid("scheme must be http or https"));
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return core::Fail(invalid("unexpected query or fragment"));
  }

  // Takes the last @ before the first slash, so an @ in the path is not mistaken for the end of
  // the keys. Without a slash, find gives npos and rfind searches the whole text.
  auto at = rest.rfind('@', rest.find('/'));
  if (at == std::string_view::npos) return core::Fail(invalid("missing public key"));
  std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = userinfo.find(':');
  std::string_view publicKey = userinfo.substr(0, colon);
  std::string_view secretKey = colon == std::string_view::npos ? "" : userinfo.substr(colon + 1);
  if (!isKey(publicKey)) return core::Fail(invalid("missing or malformed public key"));
  if (!secretKey.empty() && !isKey(secretKey)) return core::Fail(invalid("malformed secret key"));
  dsn.publicKey = std::string(publicKey);
  dsn.secretKey = std::string(secretKey);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return core::Fail(invalid("missing project id"));
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  auto portColon = hostport.rfind(':');
  // A ] after the last colon means that colon belongs to an IPv6 literal: [::1] takes the default
  // port, while [::1]:9000 is split before 9000.
  if (portColon != std::string_view::npos && hostport.find(']', portColon) == std::string_view::npos) {
    std::string_view port = hostport.substr(portColon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Overflow of unsigned shows up in ec, but 65536 still fits, so the range is tested separately
    // before the value is narrowed to 16 bits.
    if (!isDigits(port) || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return core::Fail(invalid("malformed port"));
    }
    dsn.port = static_cast<std::uint16_t>(value);
    hostport = hostport.substr(0, portColon);
  } else {
    dsn.port = defaultPort(dsn.scheme);
  }
  if (!isHost(hostport)) return core::Fail(invalid("missing or malformed host"));
  dsn.host = std::string(hostport);

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // /relay/eu/7 gives project 7 and prefix /relay/eu; /3 gives project 3 and an empty prefix. A
  // lone / survives the trimming above, leaving an empty project that fails the check.
  auto lastSlash = path.rfind('/');
  std::string_view project = path.substr(lastSlash + 1);
  if (!isDigits(project)) return core::Fail(invalid("missing or malformed project id"));
  dsn.projectId = std::string(project);
  dsn.pathPrefix = std::string(path.substr(0, lastSlash));
  if (dsn.pathPrefix.find("//") != std::string::npos ||
      !std::all_of(dsn.pathPrefix.begin(), dsn.pathPrefix.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
      })) {
    return core::Fail(invalid("malformed path"));
  }
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string authority = host;
  // The default depends on the scheme: https on 443 gets no port in the address, http on 443 keeps
  // :443.
  if (port != defaultPort(scheme)) authority += fmt::format(":{}", port);
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, pathPrefix, projectId);
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string value = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey);
  if (!secretKey.empty()) value += fmt::format(", sentry_secret={}", secretKey);
  return value;
}

}  // namespace monitoring
