/*
 * Keeps entries in slots chained by index from oldest to newest, with a hash index from key to
 * slot, so lookup, reordering and eviction need no scan. One mutex guards all of it: methods that
 * change the chain lock it exclusively, pure readers share it. The eviction callback runs after
 * the lock is released, so it may call back into the LRU without deadlock.
 */
#include "lib/journal/lru.hpp"

#include <mutex>

#include "lib/journal/slot_pool.hpp"

namespace journal {

core::Result<std::shared_ptr<LRU>> LRU::New(int64_t capacity, EvictCallback onEvict) {
  // Checked before the cast, which would turn -1 into an enormous capacity.
  if (capacity < 1) return core::Fail("must provide a positive size");
  return std::shared_ptr<LRU>(new LRU(static_cast<size_t>(capacity), std::move(onEvict)));
}

LRU::LRU(size_t capacity, EvictCallback onEvict) : capacity_(capacity), onEvict_(std::move(onEvict)) {
  index_.reserve(capacity_ + 1);
}

// Needs mu_ held exclusively and a slot that is in the chain. Unlinking b from a, b, c joins a and
// c; at either end, newest_ or oldest_ moves instead.
void LRU::unlink(size_t slot) {
  Slot& s = slots_[slot];
  (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
  (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
  s.newer = s.older = kNone;
}

// Relies on the slot's newer link already being kNone, as unlink leaves it.
void LRU::linkNewest(size_t slot) {
  Slot& s = slots_[slot];
  s.older = newest_;
  (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
}

LRU::Taken LRU::take(size_t slot) {
  unlink(slot);
  Slot& s = slots_[slot];
  // Erased while the slot still has its key, since the return below moves the key away.
  index_.erase(std::string_view(s.key));
  freeSlots_.push_back(slot);
  return Taken{std::move(s.key), std::move(s.entry)};
}

void LRU::notify(const Taken& taken) const {
  if (onEvict_) onEvict_(taken.key, taken.entry);
}

// A hit reorders the chain, so even this lookup needs the exclusive lock.
JournalEntryPtr LRU::Get(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  unlink(it->second);
  linkNewest(it->second);
  return slots_[it->second].entry;
}

JournalEntryPtr LRU::Peek(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : slots_[it->second].entry;
}

std::optional<std::pair<std::string, JournalEntryPtr>> LRU::Oldest() const {
  std::shared_lock lock(mu_);
  if (oldest_ == kNone) return std::nullopt;
  return std::pair{slots_[oldest_].key, slots_[oldest_].entry};
}

std::vector<std::string> LRU::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(index_.size());
  for (size_t slot = oldest_; slot != kNone; slot = slots_[slot].newer) keys.push_back(slots_[slot].key);
  return keys;
}

size_t LRU::Len() const {
  std::shared_lock lock(mu_);
  return index_.size();
}

// Replacing an entry pushes nothing out and runs no callback; the old entry goes to the caller
// through replaced, if given.
std::optional<std::string> LRU::Add(std::string_view key, JournalEntryPtr entry, JournalEntryPtr* replaced) {
  std::optional<Taken> evicted;  // released after the callback has run, outside the lock
  {
    std::unique_lock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      Slot& present = slots_[it->second];
      if (replaced) *replaced = std::move(present.entry);
      present.entry = std::move(entry);
      unlink(it->second);
      linkNewest(it->second);
      return std::nullopt;
    }
    // Evicting first frees a slot for the new key and keeps the count within capacity_. Capacity
    // is at least 1, so a full cache has an oldest slot.
    if (index_.size() == capacity_) evicted = take(oldest_);
    const size_t slot = reuseOrAppendSlot(slots_, freeSlots_);
    Slot& s = slots_[slot];
    s.key.assign(key);
    s.entry = std::move(entry);
    linkNewest(slot);
    index_.emplace(std::string_view(s.key), slot);
    if (!evicted) return std::nullopt;
  }
  // Runs before the key is moved into the return value.
  notify(*evicted);
  return std::move(evicted->key);
}

bool LRU::Remove(std::string_view key) {
  Taken removed;
  {
    std::unique_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    removed = take(it->second);
  }
  notify(removed);
  return true;
}

}  // namespace journal
