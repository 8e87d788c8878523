#pragma once
// From the request-target of a request line to the path that routes match.
//
// Routes match the decoded path, except when the client escaped its path in a
// way of its own (for example "a%2Fb", which must not become a new path
// segment): then its own escaped form is kept, provided it is a well-formed
// escaping. Controlling applications compute cache keys from this text, so the
// rule must not drift.

#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace http {

struct RequestTarget {
  std::string path;         // what routes match; "/" when the target has no path
  std::string decodedPath;  // every %XX decoded
  std::string rawQuery;     // after the first "?", without it
};

// Splits and decodes a request-target (origin form "/p?q", absolute form
// "http://host/p?q", "*", or the authority form of CONNECT). A malformed
// escape or a target of no known form is an error: the request is bad.
core::Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target);

// The standard escaping of a path: every byte as %XX (upper-case hex) except
// letters, digits, "-", "_", ".", "~" and "$&+,/:;=@".
std::string EscapePath(std::string_view decoded);

// Decodes every %XX; "+" stays "+". Fails on a "%" without two hex digits.
core::Result<std::string> UnescapePath(std::string_view escaped);

// True when `raw` holds only the characters the standard escaping leaves
// alone, "!'()*[]" and "%" (whose escapes UnescapePath checks).
bool IsValidEscapedPath(std::string_view raw);

}  // namespace http
