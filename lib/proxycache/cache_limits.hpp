#pragma once

#include <cstdint>

#include "config/config.hpp"

namespace proxycache {

// At most this many clean entries are kept in the journal's memory.
inline constexpr std::int64_t lruCacheSize = 25000;

// What the cache keeps on disk. Beyond either limit the least recently used
// entries go, files and all, in the background soon after the fetch that
// crossed it (disk_budget.cpp). The clean-up holds the files to the same
// budget.
struct CacheLimits {
  std::int64_t entries = lruCacheSize;
  // Bytes of the good copies' files; also the largest body a fetch stores.
  std::int64_t bytes = config::CACHE_BYTES;
};

}  // namespace proxycache
