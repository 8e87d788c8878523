#pragma once
// The state a replay builds, record by record, before the journal takes it
// over: each key's last word (dirty, or clean with its entry) and the clean
// keys' recency, with the clean-entry LRU's capacity applied as records
// arrive, evictions included. Only replay sees it, so it takes no lock, calls
// no eviction callback and allocates nothing for a key it already holds.
//
// A record costs one hash of its key and, most of the time, two visits to
// memory that is not in the processor's cache: its cell in the index and its
// slot, which holds the key's bytes beside its entry (the cache's own keys
// fit there whole). Recency stamps live in an array of their own, small
// enough to stay cached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/journal/entry.hpp"
#include "lib/journal/key_hash.hpp"
#include "lib/journal/slot_index.hpp"

namespace journal {

class ReplayTable {
 public:
  // capacity: the most clean entries held at once (at least 1).
  explicit ReplayTable(size_t capacity);

  // A record's key with its hash, computed once for the prefetches and the record.
  struct Key {
    Key() = default;
    explicit Key(std::string_view key) : text(key), hash(hashKey(key)) {}
    std::string_view text;
    uint64_t hash = 0;
  };

  // As a dirty record: the key leaves the clean entries.
  void MarkDirty(const Key& key);
  // As a clean record: the key becomes the most recently used clean entry; a
  // key new to the clean entries evicts the least recently used one when they
  // are full, and an evicted key is forgotten altogether.
  void MarkClean(const Key& key, const JournalEntry& entry);

  // Ask the processor to start fetching what a record for key will read, so
  // that a caller who knows the coming keys overlaps the waits: first the
  // key's cell in the index, then, once that has arrived, its slot.
  void PrefetchCell(const Key& key) const { index_.Prefetch(key.hash); }
  void PrefetchSlot(const Key& key) const;

  // visit(key) for every dirty key, in no particular order.
  template <class Visit>
  void ForEachDirty(Visit&& visit) const {
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].live && lastUse_[slot] == 0) visit(slots_[slot].Key());
    }
  }
  // visit(key, entry) for every clean key, least recently used first.
  template <class Visit>
  void ForEachClean(Visit&& visit) const {
    for (size_t i = oldestUse_; i < uses_.size(); ++i) {
      if (isLatest(uses_[i])) visit(slots_[uses_[i].slot].Key(), slots_[uses_[i].slot].entry);
    }
  }
  size_t DirtyCount() const { return index_.Size() - cleanCount_; }

  ReplayTable(const ReplayTable&) = delete;
  ReplayTable& operator=(const ReplayTable&) = delete;

 private:
  // Keys up to this long are kept inside their slot; the cache's own keys
  // are 64 hexadecimal digits.
  static constexpr size_t kInlineKey = 64;
  // Dirty keys have a slot too, so that a key turning clean again reuses it.
  // Two cache lines: the key's bytes fill the first.
  struct alignas(64) Slot {
    char inlineKey[kInlineKey] = {};
    JournalEntry entry;
    uint32_t keySize = 0;
    bool live = false;                // false while on the free list
    std::unique_ptr<char[]> longKey;  // a key longer than kInlineKey

    std::string_view Key() const {
      return {keySize <= kInlineKey ? inlineKey : longKey.get(), keySize};
    }
    void SetKey(std::string_view key);
  };
  // Recency is kept as a queue of uses, oldest first, rather than a linked
  // list: a use appends one stamp instead of touching two neighbours spread
  // over memory. A use a later one (or a dirty record, or an eviction)
  // outdated stays behind until the queue is compacted.
  struct Use {
    uint32_t slot;
    uint64_t stamp;
  };

  bool isLatest(const Use& use) const { return lastUse_[use.slot] == use.stamp; }
  uint32_t find(const Key& key) const;
  uint32_t slotFor(const Key& key);  // a new dirty slot, indexed under key
  void use(uint32_t slot);
  void evictOldest();

  const size_t capacity_;
  size_t cleanCount_ = 0;
  uint64_t clock_ = 0;
  std::vector<Slot> slots_;
  // Per slot, the stamp of its latest use while clean; 0 while it is not clean.
  std::vector<uint64_t> lastUse_;
  std::vector<uint32_t> freeSlots_;
  SlotIndex index_;
  std::vector<Use> uses_;
  size_t oldestUse_ = 0;  // uses before it were taken by evictions
};

}  // namespace journal
