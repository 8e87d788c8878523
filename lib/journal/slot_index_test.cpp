// The replay table's index: after any mix of insertions and erasures, every
// slot still indexed is found under its key and no erased one is. Erasing
// moves later cells of a run back, and runs wrap around the end of the cells.

#include "lib/journal/slot_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace journal {
namespace {

TEST(SlotIndex, FindsWhatItHoldsAfterInsertionsAndErasures) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    // Hashes crowded onto a few home cells near the end of the first 64
    // cells, some sharing all 32 bits, so that runs are long, wrap around and
    // hold equal bits for different keys.
    std::vector<std::string> keys;
    std::vector<uint64_t> hashes;
    for (int i = 0; i < 60; ++i) {
      keys.push_back("key" + std::to_string(i));
      hashes.push_back(rng() % 3 == 0 ? 62 : (rng() << 32) | (56 + rng() % 8) | ((rng() % 2) << 6));
    }
    auto keyOf = [&](uint32_t slot) { return std::string_view(keys[slot]); };
    SlotIndex index;
    std::map<uint32_t, bool> indexed;  // the model
    for (int step = 0; step < 400; ++step) {
      const auto slot = static_cast<uint32_t>(rng() % keys.size());
      if (indexed[slot]) {
        index.Erase(hashes[slot], slot);
      } else {
        index.Insert(hashes[slot], slot);
      }
      indexed[slot] = !indexed[slot];
      size_t count = 0;
      for (uint32_t s = 0; s < keys.size(); ++s) {
        const uint32_t found = index.Find(keys[s], hashes[s], keyOf);
        ASSERT_EQ(found, indexed[s] ? s : SlotIndex::kNone) << "seed " << seed << " step " << step << " slot " << s;
        count += indexed[s];
      }
      ASSERT_EQ(index.Size(), count);
    }
  }
}

}  // namespace
}  // namespace journal
