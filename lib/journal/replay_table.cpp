#include "lib/journal/replay_table.hpp"

#include <algorithm>
#include <cstring>

#include "lib/journal/slot_pool.hpp"

namespace journal {
namespace {

// Outdated uses may outnumber the clean entries by this much plus their
// number before the queue is compacted: memory stays in proportion to the
// clean entries, and each compaction is paid for by as many uses.
constexpr size_t kUsesSlack = 1024;

}  // namespace

ReplayTable::ReplayTable(size_t capacity) : capacity_(capacity) {
  // Room for as many keys as the clean entries may number, taken from the
  // system but not touched until used: the slots then never move (and are
  // never held twice) while a journal of the cache's usual size replays.
  slots_.reserve(capacity);
  lastUse_.reserve(capacity);
}

void ReplayTable::Slot::SetKey(std::string_view key) {
  keySize = static_cast<uint32_t>(key.size());
  if (key.size() <= kInlineKey) {
    longKey.reset();
    std::memcpy(inlineKey, key.data(), key.size());
  } else {
    longKey = std::make_unique_for_overwrite<char[]>(key.size());
    std::memcpy(longKey.get(), key.data(), key.size());
  }
}

uint32_t ReplayTable::find(const Key& key) const {
  return index_.Find(key.text, key.hash, [this](uint32_t slot) { return slots_[slot].Key(); });
}

void ReplayTable::PrefetchSlot(const Key& key) const {
  const uint32_t slot = index_.Candidate(key.hash);
  if (slot == SlotIndex::kNone) return;
  const char* bytes = reinterpret_cast<const char*>(&slots_[slot]);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + 64);
  __builtin_prefetch(&lastUse_[slot]);
}

void ReplayTable::MarkDirty(const Key& key) {
  const uint32_t slot = find(key);
  if (slot == SlotIndex::kNone) {
    slotFor(key);
    return;
  }
  if (lastUse_[slot] == 0) return;
  lastUse_[slot] = 0;
  --cleanCount_;
}

void ReplayTable::MarkClean(const Key& key, const JournalEntry& entry) {
  uint32_t slot = find(key);
  if (slot == SlotIndex::kNone || lastUse_[slot] == 0) {
    // The eviction comes first, as in the LRU, so the key just made clean is
    // never its victim; a dirty key's slot is not touched by it.
    if (cleanCount_ == capacity_) evictOldest();
    if (slot == SlotIndex::kNone) slot = slotFor(key);
    ++cleanCount_;
  }
  // A key already clean is replaced where it stands, as the LRU does: no eviction.
  slots_[slot].entry = entry;
  use(slot);
}

uint32_t ReplayTable::slotFor(const Key& key) {
  const uint32_t slot = reuseOrAppendSlot(slots_, freeSlots_);
  if (lastUse_.size() < slots_.size()) lastUse_.resize(slots_.size());
  Slot& s = slots_[slot];
  s.SetKey(key.text);
  s.live = true;
  lastUse_[slot] = 0;
  index_.Insert(key.hash, slot);
  return slot;
}

void ReplayTable::use(uint32_t slot) {
  lastUse_[slot] = ++clock_;
  uses_.push_back(Use{slot, clock_});
  if (uses_.size() > 2 * cleanCount_ + kUsesSlack) {
    // Uses before oldestUse_ are outdated too: their keys were evicted.
    std::erase_if(uses_, [this](const Use& u) { return !isLatest(u); });
    oldestUse_ = 0;
  }
}

void ReplayTable::evictOldest() {
  while (!isLatest(uses_[oldestUse_])) ++oldestUse_;
  const uint32_t slot = uses_[oldestUse_++].slot;
  lastUse_[slot] = 0;
  --cleanCount_;
  Slot& s = slots_[slot];
  index_.Erase(hashKey(s.Key()), slot);
  s.live = false;
  s.longKey.reset();
  freeSlots_.push_back(slot);
}

}  // namespace journal
