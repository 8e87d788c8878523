#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/proxycache/header_map.hpp"
#include "lib/proxycache/stored_file.hpp"

namespace proxycache {

// One cached response, never changed once made; every caller that shared a
// lookup reads the same one. Its payload is in memory (Payload) or in its
// open cache file (File): a copy larger than kVerifiedCopyMaxBytes, or a
// fetch's that was larger than the fetch keeps in memory.
struct entryContent {
  HeaderMap Header;
  // Keeps Payload alive: the cache file's buffer or a mapping of the
  // payload alone on a hit, the upstream body after a fetch.
  std::shared_ptr<const void> storage;
  std::string_view Payload;
  // Payload lies in a core::MappedBuffer: pages that nothing writes again
  // and that go back to the system, so they may be sent by reference.
  bool PayloadMapped = false;
  // Instead of Payload, for a copy too large to hold in memory: the open
  // file, whose payload is read in pieces while it is sent.
  std::shared_ptr<const StoredFile> File;
};

}  // namespace proxycache
