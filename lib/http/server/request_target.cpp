/*
 * Reduces a request-target to a routing path, a decoded path and a raw query. ParseRequestTarget
 * first strips scheme and authority, then cuts off the query, then decodes what is left; it
 * re-escapes that result with EscapePath to learn whether the client used the standard escaping.
 * leftUnescaped is the one character set behind both EscapePath and IsValidEscapedPath, so a
 * change to it also changes which paths routes see.
 */
#include "lib/http/server/request_target.hpp"

#include <fmt/format.h>

#include "lib/core/ascii.hpp"

namespace http {
namespace {

bool leftUnescaped(unsigned char c) {
  if (core::IsAsciiAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Length of a "scheme:" prefix, 0 when there is none.
std::size_t schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':') return i;
    if (!core::IsSchemeChar(s[i], i == 0)) return 0;
  }
  return 0;
}

core::Error invalidTarget() { return core::Error("invalid URI for request"); }

}  // namespace

std::string EscapePath(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (unsigned char c : decoded) {
    if (leftUnescaped(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

core::Result<std::string> UnescapePath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" at the very end passes, since i + 2 is its last
    // index, while "%4" gives -1 and fails.
    int hi = i + 2 < escaped.size() ? core::HexDigitValue(escaped[i + 1]) : -1;
    int lo = i + 2 < escaped.size() ? core::HexDigitValue(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return core::Fail(fmt::format("invalid URL escape \"{}\"", escaped.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool IsValidEscapedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!': case '\'': case '(': case ')': case '*': case '[': case ']': case '%':
        continue;
      default:
        if (!leftUnescaped(c)) return false;
    }
  }
  return true;
}

core::Result<RequestTarget> ParseRequestTarget(std::string_view method,
                                               std::string_view target) {
  RequestTarget out;
  if (target.empty()) return std::unexpected(invalidTarget());
  if (target == "*") {
    out.path = out.decodedPath = "*";
    return out;
  }

  std::string_view rest = target;
  if (rest.front() != '/') {
    std::size_t scheme = schemeLength(rest);
    // The "//" tells an absolute target from other text with a colon: "mailto:x" and
    // "example.org:443" also have a scheme-like prefix, but only CONNECT may go on without the
    // slashes.
    if (scheme > 0 && rest.substr(scheme + 1).starts_with("//")) {
      // Absolute form: the path starts after the authority.
      rest.remove_prefix(scheme + 3);
      std::size_t end = rest.find_first_of("/?");
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    } else if (method == "CONNECT") {
      rest = {};  // authority form: no path at all
    } else {
      return std::unexpected(invalidTarget());
    }
  }

  // Cut before decoding, so an escaped "%3F" stays in the path and a bad escape in the query is no
  // error here.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  auto decoded = UnescapePath(rest);
  if (!decoded) return std::unexpected(decoded.error());
  out.decodedPath = std::move(*decoded);
  // "/a%20b" re-escapes to itself, so routes get "/a b". "/a%2Fb" decodes to "/a/b", which
  // re-escapes differently, so the raw text is kept. "/a{b}" differs too, but braces are not valid
  // in an escaped path, so the decoded form is used.
  bool ownEscaping = EscapePath(out.decodedPath) != rest && IsValidEscapedPath(rest);
  out.path = ownEscaping ? std::string(rest) : out.decodedPath;
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace http
