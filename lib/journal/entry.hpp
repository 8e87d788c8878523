#pragma once
// What a good copy of a cached response looks like: its length and checksum.

#include <cstdint>
#include <memory>

namespace journal {

struct JournalEntry {
  int64_t Size = 0;       // length in bytes of the cache file
  uint32_t Checksum = 0;  // CRC-32 (IEEE) of the cache file's bytes

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Entries never change once logged; the LRU and every lookup share one copy.
using JournalEntryPtr = std::shared_ptr<const JournalEntry>;

}  // namespace journal
