#include "lib/journal/replay_table.hpp"

namespace journal {

void ReplayTable::MarkDirty(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    slotFor(key);
    return;
  }
  Slot& s = slots_[it->second];
  if (!s.clean) return;
  unlink(it->second);
  s.clean = false;
  --cleanCount_;
}

void ReplayTable::MarkClean(std::string_view key, const JournalEntry& entry) {
  auto it = index_.find(key);
  if (it != index_.end() && slots_[it->second].clean) {
    // Replaced where it stands, as the LRU does: no eviction.
    slots_[it->second].entry = entry;
    unlink(it->second);
    linkNewest(it->second);
    return;
  }
  // The eviction comes first, as in the LRU, so the key just made clean is never its victim.
  if (cleanCount_ == capacity_) evictOldest();
  makeClean(it != index_.end() ? it->second : slotFor(key), entry);
}

size_t ReplayTable::slotFor(std::string_view key) {
  size_t slot = slots_.size();
  if (freeSlots_.empty()) {
    slots_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  Slot& s = slots_[slot];
  s.key.assign(key);
  s.clean = false;
  index_.emplace(std::string_view(s.key), slot);
  return slot;
}

void ReplayTable::makeClean(size_t slot, const JournalEntry& entry) {
  Slot& s = slots_[slot];
  s.entry = entry;
  s.clean = true;
  ++cleanCount_;
  linkNewest(slot);
}

void ReplayTable::unlink(size_t slot) {
  Slot& s = slots_[slot];
  (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
  (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
  s.newer = s.older = kNone;
}

void ReplayTable::linkNewest(size_t slot) {
  Slot& s = slots_[slot];
  s.older = newest_;
  (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
}

void ReplayTable::evictOldest() {
  const size_t slot = oldest_;
  unlink(slot);
  Slot& s = slots_[slot];
  s.clean = false;
  --cleanCount_;
  index_.erase(std::string_view(s.key));
  freeSlots_.push_back(slot);
}

}  // namespace journal
