#include "lib/journal/replay_table.hpp"

#include "lib/journal/slot_pool.hpp"

namespace journal {
namespace {

// Outdated uses may outnumber the clean entries by this much plus their
// number before the queue is compacted: memory stays in proportion to the
// clean entries, and each compaction is paid for by as many uses.
constexpr size_t kUsesSlack = 1024;

}  // namespace

void ReplayTable::MarkDirty(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    slotFor(key);
    return;
  }
  Slot& s = slots_[it->second];
  if (!s.clean) return;
  s.clean = false;
  --cleanCount_;
}

void ReplayTable::MarkClean(std::string_view key, const JournalEntry& entry) {
  auto it = index_.find(key);
  size_t slot = 0;
  if (it != index_.end() && slots_[it->second].clean) {
    // Replaced where it stands, as the LRU does: no eviction.
    slot = it->second;
  } else {
    // The eviction comes first, as in the LRU, so the key just made clean is never its victim.
    if (cleanCount_ == capacity_) evictOldest();
    slot = it != index_.end() ? it->second : slotFor(key);
    slots_[slot].clean = true;
    ++cleanCount_;
  }
  slots_[slot].entry = entry;
  use(slot);
}

size_t ReplayTable::slotFor(std::string_view key) {
  const size_t slot = reuseOrAppendSlot(slots_, freeSlots_);
  Slot& s = slots_[slot];
  s.key.assign(key);
  s.clean = false;
  index_.emplace(std::string_view(s.key), slot);
  return slot;
}

void ReplayTable::use(size_t slot) {
  slots_[slot].lastUse = ++clock_;
  uses_.push_back(Use{slot, clock_});
  if (uses_.size() > 2 * cleanCount_ + kUsesSlack) {
    std::erase_if(uses_, [this](const Use& u) { return !isLatest(u); });
  }
}

void ReplayTable::evictOldest() {
  while (!isLatest(uses_.front())) uses_.pop_front();
  const size_t slot = uses_.front().slot;
  uses_.pop_front();
  Slot& s = slots_[slot];
  s.clean = false;
  --cleanCount_;
  index_.erase(std::string_view(s.key));
  freeSlots_.push_back(slot);
}

}  // namespace journal
