#pragma once
// The one reading of an asset URL: the text split into the parts of a URL
// reference the way the common web stacks split it (a reference without
// a scheme splits too, the authority follows "//"). The split judges
// nothing. The proxy route's screening checks the parts with those stacks'
// rules (CheckURLReference), and the upstream client builds its Url from the
// same parts with its own rules for the authority (Url::FromReference), so
// the host that is screened and the host that is fetched come from one
// reading of the text.

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace httpclient {

// Views into the text, as written (nothing unescaped or lower-cased).
struct URLReference {
  std::string_view text;
  std::string_view beforeFragment;  // the text up to its first "#"
  std::string_view scheme;          // empty for a relative reference
  // "scheme:opaque", with no slash after the colon; nothing else is then set.
  std::optional<std::string_view> opaque;
  std::optional<std::string_view> authority;  // between "//" and the path
  std::string_view path;
  std::string_view rawQuery;  // after the first "?", without it
  std::optional<std::string_view> fragment;
};

URLReference SplitURLReference(std::string_view text);

// Checks the parts as the common web stacks do: no control character before
// the fragment, well-formed escapes everywhere, in the host escapes only for
// non-ASCII bytes (and "%25", the zone separator of an IPv6 literal) and no
// ASCII byte outside the host alphabet, digits only in a port, the userinfo
// alphabet, a scheme before any colon. Returns the host unescaped, with its
// port when one is written (empty without an authority); the error says
// `parse "<text>": <why>`.
core::Result<std::string> CheckURLReference(const URLReference& reference);

}  // namespace httpclient
