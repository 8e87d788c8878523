#pragma once
// An index from key to slot number for a table that keeps the keys in its own
// slots. A cell holds 32 bits of the key's hash and the slot number, eight
// bytes, so that the index of tens of thousands of keys stays within the
// processor's cache and a key's bytes are compared only when those bits match.
// Linear probing, at most half full; an erased cell is filled by moving later
// cells of its run back, so there are no tombstones and the index holds no
// more cells than twice its keys' number, rounded up to a power of two.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace journal {

class SlotIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The slot that holds key, or kNone. hash is hashKey(key); keyOf(slot)
  // gives the key a slot holds.
  template <class KeyOf>
  uint32_t Find(std::string_view key, uint64_t hash, const KeyOf& keyOf) const {
    if (cells_.empty()) return kNone;
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Cell& cell = cells_[i];
      if (cell.slot == kNone) return kNone;
      if (cell.tag == tag && keyOf(cell.slot) == key) return cell.slot;
    }
  }
  // The first slot whose hash bits match, without comparing keys: most
  // likely the key's, for a prefetch. kNone when none matches.
  uint32_t Candidate(uint64_t hash) const {
    if (cells_.empty()) return kNone;
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Cell& cell = cells_[i];
      if (cell.slot == kNone || cell.tag == tag) return cell.slot;
    }
  }
  // Indexes slot under hash; its key must not be indexed yet.
  void Insert(uint64_t hash, uint32_t slot);
  // Takes out slot, indexed under hash.
  void Erase(uint64_t hash, uint32_t slot);
  // Asks the processor to fetch the cell where a lookup of hash begins.
  void Prefetch(uint64_t hash) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[static_cast<uint32_t>(hash) & mask_]);
  }
  size_t Size() const { return size_; }

 private:
  struct Cell {
    uint32_t tag = 0;  // the low 32 bits of the key's hash; they also give its home cell
    uint32_t slot = kNone;
  };
  void grow();

  std::vector<Cell> cells_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace journal
