#pragma once
// The state a replay builds, record by record, before the journal takes it
// over: each key's last word (dirty, or clean with its entry) and the clean
// keys' recency, with the clean-entry LRU's capacity applied as records
// arrive, evictions included. Only replay sees it, so it takes no lock, calls
// no eviction callback and allocates nothing for a key it already holds; a
// record costs one lookup in one table.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/journal/entry.hpp"
#include "lib/journal/key_hash.hpp"

namespace journal {

class ReplayTable {
 public:
  // capacity: the most clean entries held at once (at least 1).
  explicit ReplayTable(size_t capacity) : capacity_(capacity) {}

  // As a dirty record: the key leaves the clean entries.
  void MarkDirty(std::string_view key);
  // As a clean record: the key becomes the most recently used clean entry; a
  // key new to the clean entries evicts the least recently used one when they
  // are full, and an evicted key is forgotten altogether.
  void MarkClean(std::string_view key, const JournalEntry& entry);

  // visit(key) for every dirty key, in no particular order.
  template <class Visit>
  void ForEachDirty(Visit&& visit) const {
    for (const auto& [key, slot] : index_) {
      if (!slots_[slot].clean) visit(key);
    }
  }
  // visit(key, entry) for every clean key, least recently used first.
  template <class Visit>
  void ForEachClean(Visit&& visit) const {
    for (size_t slot = oldest_; slot != kNone; slot = slots_[slot].newer) visit(slots_[slot].key, slots_[slot].entry);
  }
  size_t DirtyCount() const { return index_.size() - cleanCount_; }

  ReplayTable(const ReplayTable&) = delete;
  ReplayTable& operator=(const ReplayTable&) = delete;

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // Dirty keys have a slot too, outside the recency list, so that a key
  // turning clean again reuses it.
  struct Slot {
    std::string key;
    JournalEntry entry;
    size_t newer = kNone;
    size_t older = kNone;
    bool clean = false;
  };

  size_t slotFor(std::string_view key);  // a new slot, dirty and unlinked, indexed under key
  void makeClean(size_t slot, const JournalEntry& entry);
  void unlink(size_t slot);
  void linkNewest(size_t slot);
  void evictOldest();

  const size_t capacity_;
  size_t cleanCount_ = 0;
  size_t newest_ = kNone;
  size_t oldest_ = kNone;
  // A deque never moves its elements as it grows, so index_ may view the keys inside.
  std::deque<Slot> slots_;
  std::vector<size_t> freeSlots_;
  boost::unordered_flat_map<std::string_view, size_t, KeyHash> index_;
};

}  // namespace journal
