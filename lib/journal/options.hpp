#pragma once
// Construction options of the journal, applied by NewJournal in the order given.

#include <cstdint>
#include <functional>

#include "lib/core/error.hpp"

namespace journal {

class Journal;

using JournalOption = std::function<core::Status(Journal&)>;

inline constexpr int64_t defaultLRUSize = 20000;
inline constexpr int64_t defaultCleanEntriesMaxSize = 2147483647;

// Capacity of the clean-entry LRU in entries; NewJournal refuses below 1.
JournalOption WithLRUSize(int64_t size);
// Byte budget of the clean entries for DiscardCleanEntries; negative: no budget.
JournalOption WithCleanEntriesMaxSize(int64_t size);

}  // namespace journal
