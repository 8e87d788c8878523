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
    for (const Use& use : uses_) {
      if (isLatest(use)) visit(slots_[use.slot].key, slots_[use.slot].entry);
    }
  }
  size_t DirtyCount() const { return index_.size() - cleanCount_; }

  ReplayTable(const ReplayTable&) = delete;
  ReplayTable& operator=(const ReplayTable&) = delete;

 private:
  // Dirty keys have a slot too, so that a key turning clean again reuses it.
  struct Slot {
    std::string key;
    JournalEntry entry;
    uint64_t lastUse = 0;  // the stamp of its latest use while clean
    bool clean = false;
  };
  // Recency is kept as a queue of uses, oldest first, rather than a linked
  // list: a use appends one stamp instead of touching two neighbours spread
  // over memory. A use a later one (or a dirty record, or an eviction)
  // outdated stays behind until the queue is compacted.
  struct Use {
    size_t slot;
    uint64_t stamp;
  };

  bool isLatest(const Use& use) const { return slots_[use.slot].clean && slots_[use.slot].lastUse == use.stamp; }
  size_t slotFor(std::string_view key);  // a new dirty slot, indexed under key
  void use(size_t slot);
  void evictOldest();

  const size_t capacity_;
  size_t cleanCount_ = 0;
  uint64_t clock_ = 0;
  // A deque never moves its elements as it grows, so index_ may view the keys inside.
  std::deque<Slot> slots_;
  std::vector<size_t> freeSlots_;
  boost::unordered_flat_map<std::string_view, size_t, KeyHash> index_;
  std::deque<Use> uses_;
};

}  // namespace journal
