#include "lib/journal/slot_index.hpp"

namespace journal {
namespace {

constexpr size_t kFirstCells = 64;

}  // namespace

void SlotIndex::Insert(uint64_t hash, uint32_t slot) {
  if (2 * (size_ + 1) > cells_.size()) grow();
  const uint32_t tag = static_cast<uint32_t>(hash);
  size_t i = tag & mask_;
  while (cells_[i].slot != kNone) i = (i + 1) & mask_;
  cells_[i] = Cell{tag, slot};
  ++size_;
}

void SlotIndex::Erase(uint64_t hash, uint32_t slot) {
  size_t hole = static_cast<uint32_t>(hash) & mask_;
  while (cells_[hole].slot != slot) hole = (hole + 1) & mask_;
  // A later cell of the run moves into the hole unless its home lies after
  // the hole: then a lookup starting at its home would never cross the hole.
  for (size_t i = (hole + 1) & mask_; cells_[i].slot != kNone; i = (i + 1) & mask_) {
    const size_t home = cells_[i].tag & mask_;
    if (((i - home) & mask_) >= ((i - hole) & mask_)) {
      cells_[hole] = cells_[i];
      hole = i;
    }
  }
  cells_[hole] = Cell{};
  --size_;
}

void SlotIndex::grow() {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(old.empty() ? kFirstCells : 2 * old.size(), Cell{});
  mask_ = cells_.size() - 1;
  for (const Cell& cell : old) {
    if (cell.slot == kNone) continue;
    size_t i = cell.tag & mask_;
    while (cells_[i].slot != kNone) i = (i + 1) & mask_;
    cells_[i] = cell;
  }
}

}  // namespace journal
