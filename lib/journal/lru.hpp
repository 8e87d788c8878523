#pragma once
// A bounded least-recently-used map from key to JournalEntry, safe for
// concurrent use. It keeps its own readers-writer lock: Get, Add and Remove
// take it exclusively (Get moves the entry), Peek, Oldest, Keys and Len take
// it shared. The eviction callback runs after that lock has been released, on
// the thread whose call removed the entry, so the callback may use the map.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // called); replacing a present key calls nothing. True when one was evicted.
  bool Add(std::string_view key, JournalEntryPtr entry);
  // Removes key and calls the callback for it; false when it was absent.
  bool Remove(std::string_view key);

  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;

 private:
  struct Node {
    std::string key;
    JournalEntryPtr entry;
  };
  using Order = std::list<Node>;  // front: most recently used
  LRU(size_t capacity, EvictCallback onEvict);

  const size_t capacity_;
  const EvictCallback onEvict_;
  mutable std::shared_mutex mu_;
  Order order_;
  // Keys view the strings inside order_'s nodes, which never move.
  std::unordered_map<std::string_view, Order::iterator, KeyHash> index_;
};

}  // namespace journal
