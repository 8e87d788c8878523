#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/proxycache/header_map.hpp"

namespace proxycache {

// One cached response, never changed once made; every caller that shared a
// lookup reads the same one.
struct entryContent {
  HeaderMap Header;
  // The bytes Payload lies in: the cache file's buffer on a hit, the
  // upstream body after a fetch.
  std::shared_ptr<const std::string> storage;
  std::string_view Payload;
};

}  // namespace proxycache
