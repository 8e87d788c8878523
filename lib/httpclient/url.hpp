#pragma once
// The destination of an upstream request as separate parts. The client sends
// exactly these parts, built from the one split of the text
// (url_reference.hpp), so that whoever screened a URL (the proxy route checks
// its host) and the client that fetches it cannot read one text two ways.

#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/httpclient/url_reference.hpp"

namespace httpclient {

struct Url {
  std::string scheme;    // lower case, "http" or "https" to be fetchable
  std::string host;      // a name or an address; IPv6 without brackets
  std::string port;      // decimal digits, or empty for the scheme's default
  std::string path;      // as given; characters a request line cannot carry are escaped when sent
  std::string rawQuery;  // after "?", without it; kept as given apart from the same escaping

  // Parses an absolute URL: scheme "://" authority path ["?" query] ["#" fragment].
  // A fragment is dropped (it is never sent). Refused: a missing scheme or
  // host, user information ("@" in the authority), backslashes, blanks or
  // control characters in the authority, and a port that is not a number
  // from 1 to 65535.
  static core::Result<Url> Parse(std::string_view text);
  // Parse's rules applied to a reference already split.
  static core::Result<Url> FromReference(const URLReference& reference);

  // The port to connect to: the given one, or 80/443 for http/https.
  std::string EffectivePort() const;
  // The host as it goes into a URL or a Host field: IPv6 in brackets.
  std::string HostForUrl() const;
  // The path and query as sent in the request line, with blanks, controls,
  // non-ASCII bytes and the characters "\"<>\\^`{|}" percent-escaped, the way
  // browsers send them; existing escapes stay as they are.
  std::string RequestTarget() const;
  // scheme "://" host [":" port] request-target.
  std::string String() const;
};

// Whether `host`, lower-cased, ends with "." and `domain`: a name under the
// domain, never the domain itself (nor the host with a port after it).
bool HostUnderDomain(std::string_view host, std::string_view domain);

}  // namespace httpclient
