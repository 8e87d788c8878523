#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace journal {

// The index of a slot for a new element: one freed earlier when there is one,
// else a new one at the end. Keys that come and go reuse their slots, and a
// deque keeps the elements where they are as it grows.
template <class Slot>
size_t reuseOrAppendSlot(std::deque<Slot>& slots, std::vector<size_t>& freeSlots) {
  if (freeSlots.empty()) {
    slots.emplace_back();
    return slots.size() - 1;
  }
  const size_t slot = freeSlots.back();
  freeSlots.pop_back();
  return slot;
}

}  // namespace journal
