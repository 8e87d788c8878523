#include "lib/journal/lru.hpp"

#include <mutex>

namespace journal {

core::Result<std::shared_ptr<LRU>> LRU::New(int64_t capacity, EvictCallback onEvict) {
  if (capacity < 1) return core::Fail("must provide a positive size");
  return std::shared_ptr<LRU>(new LRU(static_cast<size_t>(capacity), std::move(onEvict)));
}

LRU::LRU(size_t capacity, EvictCallback onEvict) : capacity_(capacity), onEvict_(std::move(onEvict)) {
  index_.reserve(capacity_ + 1);
}

JournalEntryPtr LRU::Get(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->entry;
}

JournalEntryPtr LRU::Peek(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second->entry;
}

std::optional<std::pair<std::string, JournalEntryPtr>> LRU::Oldest() const {
  std::shared_lock lock(mu_);
  if (order_.empty()) return std::nullopt;
  return std::pair{order_.back().key, order_.back().entry};
}

std::vector<std::string> LRU::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(order_.size());
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) keys.push_back(it->key);
  return keys;
}

size_t LRU::Len() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

bool LRU::Add(std::string_view key, JournalEntryPtr entry) {
  Order evicted;  // holds the evicted node until the callback has run, outside the lock
  {
    std::unique_lock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->entry = std::move(entry);
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.push_front(Node{std::string(key), std::move(entry)});
    index_.emplace(order_.front().key, order_.begin());
    if (order_.size() <= capacity_) return false;
    index_.erase(order_.back().key);
    evicted.splice(evicted.begin(), order_, std::prev(order_.end()));
  }
  if (onEvict_) onEvict_(evicted.front().key, evicted.front().entry);
  return true;
}

bool LRU::Remove(std::string_view key) {
  Order removed;
  {
    std::unique_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    Order::iterator node = it->second;
    index_.erase(it);
    removed.splice(removed.begin(), order_, node);
  }
  if (onEvict_) onEvict_(removed.front().key, removed.front().entry);
  return true;
}

}  // namespace journal
