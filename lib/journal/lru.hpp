#pragma once
// A bounded least-recently-used map from key to JournalEntry, safe for
// concurrent use. It keeps its own readers-writer lock: Get, Add and Remove
// take it exclusively (Get moves the entry), Peek, Oldest, Keys and Len take
// it shared. The eviction callback runs after that lock has been released, on
// the thread whose call removed the entry, so the callback may use the map.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/journal/entry.hpp"
#include "lib/journal/key_hash.hpp"

namespace journal {

class LRU {
 public:
  using EvictCallback = std::function<void(const std::string& key, const JournalEntryPtr& entry)>;

  // Fails when capacity is below 1.
  static core::Result<std::shared_ptr<LRU>> New(int64_t capacity, EvictCallback onEvict);

  // The entry for key, made the most recently used; nullptr when absent.
  JournalEntryPtr Get(std::string_view key);
  // The entry for key without touching its recency; nullptr when absent.
  JournalEntryPtr Peek(std::string_view key) const;
  // The least recently used key and entry, without touching the order.
  std::optional<std::pair<std::string, JournalEntryPtr>> Oldest() const;
  // Every key, least recently used first; a copy taken at one moment.
  std::vector<std::string> Keys() const;
  size_t Len() const;

  // Inserts or replaces key as the most recently used entry. A new key that
  // overflows the capacity evicts the least recently used entry (callback
  // called) and returns its key; replacing a present key calls nothing and,
  // when replaced is given, hands back the former entry there.
  std::optional<std::string> Add(std::string_view key, JournalEntryPtr entry,
                                 JournalEntryPtr* replaced = nullptr);
  // Removes key and calls the callback for it; false when it was absent.
  bool Remove(std::string_view key);

  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // One entry and its neighbours in recency order. The slot of a removed
  // entry is reused by the next insertion, so keys that come and go (clean,
  // dirty, clean again) cost no node of their own each time.
  struct Slot {
    std::string key;
    JournalEntryPtr entry;
    size_t newer = kNone;
    size_t older = kNone;
  };
  // An entry taken out under the lock, for the callback to see after it.
  struct Taken {
    std::string key;
    JournalEntryPtr entry;
  };
  LRU(size_t capacity, EvictCallback onEvict);

  // With mu_ held exclusively.
  void unlink(size_t slot);
  void linkNewest(size_t slot);
  Taken take(size_t slot);
  void notify(const Taken& taken) const;

  const size_t capacity_;
  const EvictCallback onEvict_;
  mutable std::shared_mutex mu_;
  // A deque never moves its elements as it grows, so index_ may view the keys
  // inside; it holds at most capacity_ slots.
  std::deque<Slot> slots_;
  std::vector<size_t> freeSlots_;
  size_t newest_ = kNone;
  size_t oldest_ = kNone;
  boost::unordered_flat_map<std::string_view, size_t, KeyHash> index_;
};

}  // namespace journal
