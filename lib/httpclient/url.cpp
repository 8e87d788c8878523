/*
 * Turns a URL text, or a reference already split, into a Url that owns its parts, and builds from
 * those parts the strings a request needs. Parsing checks the authority and normalizes scheme,
 * host and port, but stores path and query as given. Escaping waits until RequestTarget, which
 * String also uses, so the printed URL shows the same target that is sent.
 */
#include "lib/httpclient/url.hpp"

#include <algorithm>
#include <charconv>

#include "lib/core/ascii.hpp"

namespace httpclient {
namespace {

// Bytes a request line cannot carry as they are; "%" stays so that escapes
// the sender already made are kept.
bool needsEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
    case '#':
      return true;
    default:
      return false;
  }
}

// Escapes byte by byte, so a UTF-8 "é" becomes "%C3%A9". The bytes must be unsigned here: a
// negative value shifted right would index outside kHex.
void appendEscaped(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    if (needsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// An empty port is valid and stays empty, leaving the choice to EffectivePort. Overflow, signs and
// trailing characters ("80x") fail.
core::Result<std::string> parsePort(std::string_view port) {
  if (port.empty()) return std::string();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return core::Fail("invalid port \"" + std::string(port) + "\"");
  }
  // Printing the number again drops leading zeros: "0080" becomes "80", so one port has one
  // spelling.
  return std::to_string(value);
}

}  // namespace

core::Result<Url> Url::Parse(std::string_view text) {
  return FromReference(SplitURLReference(text));
}

core::Result<Url> Url::FromReference(const URLReference& reference) {
  auto fail = [&](std::string_view why) {
    return core::Fail("parse \"" + std::string(reference.text) + "\": " + std::string(why));
  };
  if (reference.scheme.empty()) {
    // No scheme was split off: either there is no colon to end one, or a
    // byte before the first colon cannot stand in a scheme.
    const auto colon = reference.text.find(':');
    return fail(colon == std::string_view::npos || colon == 0 ? "missing protocol scheme"
                                                              : "invalid scheme");
  }
  if (!reference.authority) return fail("missing host");
  const std::string_view authority = *reference.authority;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return fail("invalid character in host");
  }
  if (authority.find('@') != std::string_view::npos) return fail("user information is not supported");

  std::string_view hostPart = authority;
  std::string_view portPart;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // For "[::1]:8080" the host becomes "::1" and the port "8080".
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after ']' in host");
      portPart = after.substr(1);
    }
    if (hostPart.find(':') == std::string_view::npos) return fail("invalid IPv6 host");
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    hostPart = authority.substr(0, c);
    portPart = authority.substr(c + 1);
    // Together with the check in the bracket branch, this makes a colon in the stored host mean
    // IPv6, which HostForUrl relies on to put the brackets back.
    if (hostPart.find(':') != std::string_view::npos) return fail("IPv6 host without brackets");
  }
  if (hostPart.empty()) return fail("missing host");
  auto port = parsePort(portPart);
  if (!port) return fail(port.error().Message());

  return Url{
      .scheme = core::AsciiLower(reference.scheme),
      .host = core::AsciiLower(hostPart),
      .port = std::move(*port),
      .path = std::string(reference.path),
      .rawQuery = std::string(reference.rawQuery),
  };
}

std::string Url::EffectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string Url::HostForUrl() const {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::RequestTarget() const {
  std::string out;
  // An empty path with query "a=1" yields "/?a=1".
  if (path.empty() || path[0] != '/') out += '/';
  appendEscaped(out, path);
  if (!rawQuery.empty()) {
    out += '?';
    appendEscaped(out, rawQuery);
  }
  return out;
}

std::string Url::String() const {
  std::string out = scheme + "://" + HostForUrl();
  if (!port.empty()) out += ":" + port;
  return out + RequestTarget();
}

// `domain` must already be lower case, since only the host's bytes are folded. The size check
// keeps the subtractions below from wrapping. With "example.com", "a.example.com" has its dot at
// index 1 and matches; "badexample.com" has "d" at index 2 and does not.
bool HostUnderDomain(std::string_view host, std::string_view domain) {
  if (host.size() <= domain.size()) return false;
  const auto tail = host.substr(host.size() - domain.size());
  return host[host.size() - domain.size() - 1] == '.' &&
         std::equal(tail.begin(), tail.end(), domain.begin(),
                    [](char h, char d) { return core::AsciiLower(h) == d; });
}

}  // namespace httpclient
