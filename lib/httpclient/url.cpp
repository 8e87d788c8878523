#include "lib/httpclient/url.hpp"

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

core::Result<std::string> parsePort(std::string_view port) {
  if (port.empty()) return std::string();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return core::Fail("invalid port \"" + std::string(port) + "\"");
  }
  return std::to_string(value);
}

}  // namespace

core::Result<Url> Url::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail("parse \"" + std::string(text) + "\": " + std::string(why));
  };
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    if (!core::IsSchemeChar(text[i], i == 0)) return fail("invalid scheme");
  }
  Url url;
  url.scheme = core::AsciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("missing host");
  rest.remove_prefix(2);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view pathAndQuery =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return fail("invalid character in host");
  }
  if (authority.find('@') != std::string_view::npos) return fail("user information is not supported");

  std::string_view hostPart = authority;
  std::string_view portPart;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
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
    if (hostPart.find(':') != std::string_view::npos) return fail("IPv6 host without brackets");
  }
  if (hostPart.empty()) return fail("missing host");
  auto port = parsePort(portPart);
  if (!port) return fail(port.error().Message());

  url.host = core::AsciiLower(hostPart);
  url.port = *port;
  if (auto q = pathAndQuery.find('?'); q != std::string_view::npos) {
    url.path = pathAndQuery.substr(0, q);
    url.rawQuery = pathAndQuery.substr(q + 1);
  } else {
    url.path = pathAndQuery;
  }
  return url;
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

}  // namespace httpclient
