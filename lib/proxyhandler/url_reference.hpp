#pragma once
// A URL-reference parser with the rules of the common web stacks: a
// reference without a scheme parses, the host is taken from "//authority"
// and unescaped, and a malformed escape or a character that no host may
// hold is an error.

#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace proxyhandler {

struct URLReference {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "scheme:opaque" without a slash after the colon
  std::string userinfo;
  std::string host;  // unescaped, with the port when one is given
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;  // unescaped
};

core::Result<URLReference> ParseURLReference(std::string_view raw);

}  // namespace proxyhandler
