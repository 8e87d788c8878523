#include "lib/proxyhandler/url_reference.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/core/ascii.hpp"
#include "lib/core/quote.hpp"

namespace proxyhandler {
namespace {

enum class Component { Path, Host, Zone, Userinfo, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether an ASCII byte may stand unescaped in a host (reg-name, an IPv6
// literal in brackets, and the port).
bool allowedInHost(unsigned char c) {
  if (core::IsAsciiAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

core::Error escapeError(std::string_view at) {
  return core::Error("invalid URL escape " + core::Quote(at.substr(0, 3)));
}

// Undoes percent-escapes, refusing malformed ones. In a host only non-ASCII
// bytes may be escaped (and "%25", the zone separator of an IPv6 literal),
// and no ASCII byte outside the host alphabet may appear.
core::Result<std::string> unescape(std::string_view s, Component mode) {
  const bool hostLike = mode == Component::Host || mode == Component::Zone;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return core::Fail(escapeError(s.substr(i)));
      }
      const auto decoded =
          static_cast<unsigned char>(core::HexDigitValue(s[i + 1]) << 4 | core::HexDigitValue(s[i + 2]));
      const bool percent = s.substr(i, 3) == "%25";
      if (mode == Component::Host && decoded < 0x80 && !percent) {
        return core::Fail(escapeError(s.substr(i)));
      }
      if (mode == Component::Zone && !percent && decoded != ' ' && decoded < 0x80 && !allowedInHost(decoded)) {
        return core::Fail(escapeError(s.substr(i)));
      }
      out.push_back(static_cast<char>(decoded));
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && !allowedInHost(c)) {
      return core::Fail(core::Error("invalid character " + core::Quote(s.substr(i, 1)) + " in host name"));
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

core::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return core::Fail("missing ']' in host");
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return core::Fail(fmt::format("invalid port {} after host", core::Quote(colonPort)));
    }
    if (const auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Component::Host);
      if (!address) return address;
      auto zoneText = unescape(host.substr(zone, close - zone), Component::Zone);
      if (!zoneText) return zoneText;
      auto tail = unescape(host.substr(close), Component::Host);
      if (!tail) return tail;
      return *address + *zoneText + *tail;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return core::Fail(fmt::format("invalid port {} after host", core::Quote(colonPort)));
    }
  }
  return unescape(host, Component::Host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return core::IsAsciiAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos;
  });
}

core::Status parseAuthority(std::string_view authority, URLReference& url) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return core::Fail("net/url: invalid userinfo");
  // The user name and the password are unescaped separately, so that an
  // escaped colon stays inside the one it belongs to.
  const auto colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Component::Userinfo);
  if (!user) return std::unexpected(user.error());
  url.userinfo = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Component::Userinfo);
    if (!password) return std::unexpected(password.error());
    url.userinfo += ":" + *password;
  }
  return {};
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." and
// ends at the first colon; text that breaks those rules has no scheme.
core::Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

core::Status parseWithoutFragment(std::string_view raw, URLReference& url) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return core::Fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  auto split = splitScheme(raw);
  if (!split) return std::unexpected(split.error());
  auto [scheme, rest] = *split;
  url.scheme = std::string(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    // "a:b" would read as a scheme; refuse it rather than guess.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return core::Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, url); !ok) return ok;
  }
  auto path = unescape(rest, Component::Path);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return {};
}

}  // namespace

core::Result<URLReference> ParseURLReference(std::string_view raw) {
  const auto hash = raw.find('#');
  const auto beforeFragment = raw.substr(0, hash);
  URLReference url;
  if (auto ok = parseWithoutFragment(beforeFragment, url); !ok) {
    return core::Fail(core::Error::WithCause("parse " + core::Quote(beforeFragment) + ": " + ok.error().Message(),
                                             ok.error()));
  }
  if (hash != std::string_view::npos) {
    auto fragment = unescape(raw.substr(hash + 1), Component::Fragment);
    if (!fragment) {
      return core::Fail(
          core::Error::WithCause("parse " + core::Quote(raw) + ": " + fragment.error().Message(), fragment.error()));
    }
    url.fragment = std::move(*fragment);
  }
  return url;
}

}  // namespace proxyhandler
