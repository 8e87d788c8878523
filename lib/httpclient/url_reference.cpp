#include "lib/httpclient/url_reference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/core/ascii.hpp"
#include "lib/core/quote.hpp"

namespace httpclient {
namespace {

enum class Component { Path, Host, Zone, Userinfo, Fragment };

bool isHex(char c) { return core::HexDigitValue(c) >= 0; }

// Whether an ASCII byte may stand unescaped in a host (reg-name, an IPv6
// literal in brackets, and the port).
bool allowedInHost(unsigned char c) {
  if (core::IsAsciiAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

core::Error escapeError(std::string_view at) {
  return core::Error("invalid URL escape " + core::Quote(at.substr(0, 3)));
}

// Checks the percent-escapes of `s`, refusing malformed ones, and appends
// the unescaped bytes to `out` unless it is null (only the host is needed
// unescaped). In a host only non-ASCII bytes may be escaped (and "%25", the
// zone separator of an IPv6 literal), and no ASCII byte outside the host
// alphabet may appear.
core::Status unescape(std::string_view s, Component mode, std::string* out) {
  const bool hostLike = mode == Component::Host || mode == Component::Zone;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return core::Fail(escapeError(s.substr(i)));
      }
      const auto decoded = static_cast<unsigned char>(core::HexDigitValue(s[i + 1]) << 4 |
                                                      core::HexDigitValue(s[i + 2]));
      const bool percent = s.substr(i, 3) == "%25";
      if (mode == Component::Host && decoded < 0x80 && !percent) {
        return core::Fail(escapeError(s.substr(i)));
      }
      if (mode == Component::Zone && !percent && decoded != ' ' && decoded < 0x80 &&
          !allowedInHost(decoded)) {
        return core::Fail(escapeError(s.substr(i)));
      }
      if (out != nullptr) out->push_back(static_cast<char>(decoded));
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && !allowedInHost(c)) {
      return core::Fail(
          core::Error("invalid character " + core::Quote(s.substr(i, 1)) + " in host name"));
    }
    if (out != nullptr) out->push_back(static_cast<char>(c));
    ++i;
  }
  return {};
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

core::Result<std::string> parseHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return core::Fail("missing ']' in host");
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return core::Fail(fmt::format("invalid port {} after host", core::Quote(colonPort)));
    }
    if (const auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      const std::pair<std::string_view, Component> pieces[] = {
          {host.substr(0, zone), Component::Host},
          {host.substr(zone, close - zone), Component::Zone},
          {host.substr(close), Component::Host}};
      for (const auto& [piece, mode] : pieces) {
        if (auto ok = unescape(piece, mode, &out); !ok) return std::unexpected(ok.error());
      }
      return out;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return core::Fail(fmt::format("invalid port {} after host", core::Quote(colonPort)));
    }
  }
  if (auto ok = unescape(host, Component::Host, &out); !ok) return std::unexpected(ok.error());
  return out;
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return core::IsAsciiAlnum(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos;
  });
}

core::Result<std::string> checkAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return core::Fail("net/url: invalid userinfo");
  // The user name and the password are unescaped separately, so that an
  // escaped colon stays inside the one it belongs to.
  const auto colon = userinfo.find(':');
  if (auto user = unescape(userinfo.substr(0, colon), Component::Userinfo, nullptr); !user) {
    return std::unexpected(user.error());
  }
  if (colon != std::string_view::npos) {
    if (auto password = unescape(userinfo.substr(colon + 1), Component::Userinfo, nullptr);
        !password) {
      return std::unexpected(password.error());
    }
  }
  return host;
}

// The checks of everything before the fragment, in the order the common
// web stacks make them (the first failure is the one reported).
core::Result<std::string> checkBeforeFragment(const URLReference& ref) {
  if (std::any_of(ref.beforeFragment.begin(), ref.beforeFragment.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return core::Fail("net/url: invalid control character in URL");
  }
  if (ref.beforeFragment.starts_with(':')) return core::Fail("missing protocol scheme");
  if (ref.opaque) return std::string();
  // "a:b" would read as a scheme; refuse it rather than guess.
  if (ref.scheme.empty() && !ref.path.starts_with('/') &&
      ref.path.substr(0, ref.path.find('/')).find(':') != std::string_view::npos) {
    return core::Fail("first path segment in URL cannot contain colon");
  }
  std::string host;
  if (ref.authority) {
    auto checked = checkAuthority(*ref.authority);
    if (!checked) return checked;
    host = std::move(*checked);
  }
  if (auto path = unescape(ref.path, Component::Path, nullptr); !path)
    return std::unexpected(path.error());
  return host;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." and
// ends at the first colon; text that breaks those rules has no scheme (a
// colon first is left for the checks to refuse).
std::string_view schemeOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') return text.substr(0, i);
    if (!core::IsSchemeChar(text[i], i == 0)) break;
  }
  return {};
}

}  // namespace

URLReference SplitURLReference(std::string_view text) {
  URLReference ref;
  ref.text = text;
  const auto hash = text.find('#');
  ref.beforeFragment = text.substr(0, hash);
  if (hash != std::string_view::npos) ref.fragment = text.substr(hash + 1);

  ref.scheme = schemeOf(ref.beforeFragment);
  std::string_view rest = ref.beforeFragment;
  if (!ref.scheme.empty()) rest.remove_prefix(ref.scheme.size() + 1);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    ref.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!ref.scheme.empty() && !rest.starts_with('/')) {
    ref.opaque = rest;
    return ref;
  }
  if ((!ref.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ref.authority = authority;
  }
  ref.path = rest;
  return ref;
}

core::Result<std::string> CheckURLReference(const URLReference& reference) {
  auto host = checkBeforeFragment(reference);
  if (!host) {
    return core::Fail(core::Error::WithCause(
        "parse " + core::Quote(reference.beforeFragment) + ": " + host.error().Message(),
        host.error()));
  }
  if (reference.fragment) {
    if (auto fragment = unescape(*reference.fragment, Component::Fragment, nullptr); !fragment) {
      return core::Fail(core::Error::WithCause(
          "parse " + core::Quote(reference.text) + ": " + fragment.error().Message(),
          fragment.error()));
    }
  }
  return host;
}

}  // namespace httpclient
