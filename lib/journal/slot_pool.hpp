#pragma once

#include <cstddef>
#include <vector>

namespace journal {

// The index of a slot for a new element: one freed earlier when there is one,
// else a new one at the end. Keys that come and go reuse their slots.
template <class Slots, class Index>
Index reuseOrAppendSlot(Slots& slots, std::vector<Index>& freeSlots) {
  if (freeSlots.empty()) {
    slots.emplace_back();
    return static_cast<Index>(slots.size() - 1);
  }
  const Index slot = freeSlots.back();
  freeSlots.pop_back();
  return slot;
}

}  // namespace journal
