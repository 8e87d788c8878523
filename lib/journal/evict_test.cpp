// Evict: which keys it gives up, the records it leaves behind, and what a
// replay of those records makes of them.

#include <gtest/gtest.h>

#include <functional>

#include "lib/journal/journal.hpp"
#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

class JournalEvict : public JournalFileTest {
 protected:
  static void clean(const OpenedJournal& j, const Keys& keys, int64_t size) {
    for (const auto& key : keys) ASSERT_TRUE(j.journal->LogClean(key, {size, 0}));
  }
};

TEST_F(JournalEvict, WhatIsGivenUp) {
  struct Case {
    const char* name;
    int64_t entries, budget;
    std::function<void(const OpenedJournal&)> steps;
    bool overLimits;
    Keys evicted;
    Keys cleanAfter;  // least recently used first
  };
  const Case cases[] = {
      {"within both limits", 10, 30, [](auto& j) { clean(j, {"a", "b", "c"}, 10); }, false, {}, {"a", "b", "c"}},
      {"over the budget: least recently used first, until it fits", 10, 25,
       [](auto& j) {
         clean(j, {"a", "b", "c"}, 10);
         j.journal->IsClean("a");
       },
       true, {"b"}, {"c", "a"}},
      {"an entry larger than the budget", 10, 25, [](auto& j) { clean(j, {"a"}, 30); }, true, {"a"}, {}},
      {"no budget", 10, -1, [](auto& j) { clean(j, {"a", "b"}, 1'000'000'000'000); }, false, {}, {"a", "b"}},
      {"pushed out by the entry bound", 2, 100, [](auto& j) { clean(j, {"a", "b", "c", "d"}, 1); },
       true, {"a", "b"}, {"c", "d"}},
      {"pushed out, then clean again", 2, 100, [](auto& j) { clean(j, {"a", "b", "c", "a"}, 1); },
       true, {"b"}, {"c", "a"}},
      {"pushed out, then being fetched", 2, 100,
       [](auto& j) {
         clean(j, {"a", "b", "c"}, 1);
         ASSERT_TRUE(j.journal->LogDirty("a"));
       },
       true, {}, {"b", "c"}},
      {"both limits at once", 2, 15, [](auto& j) { clean(j, {"a", "b", "c"}, 10); }, true, {"a", "b"}, {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir fresh;
    auto j =
        MustOpen(fresh.JournalPath(), {WithLRUSize(c.entries), WithCleanEntriesMaxSize(c.budget)});
    c.steps(j);
    EXPECT_EQ(j.journal->OverLimits(), c.overLimits);
    auto evicted = j.journal->Evict();
    ASSERT_TRUE(evicted) << evicted.error().Message();
    EXPECT_EQ(*evicted, c.evicted);
    EXPECT_EQ(j.lru->Keys(), c.cleanAfter);
    for (const auto& key : c.evicted) EXPECT_TRUE(j.journal->IsDirty(key)) << key;
    EXPECT_FALSE(j.journal->OverLimits());
    EXPECT_EQ(j.journal->Evict().value_or(Keys{"failed"}), Keys{});
  }
}

// The caller deletes the evicted files next: from then on, whatever happens,
// the journal file must not stand for them as clean.
TEST_F(JournalEvict, RecordsEachKeyDirtyBeforeItIsHandedOut) {
  const std::set<std::string> keys = {"a", "b", "c"};
  State replayed;
  {
    auto j = open({WithLRUSize(2), WithCleanEntriesMaxSize(15)});
    clean(j, {"a", "b", "c"}, 10);
    ASSERT_EQ(j.journal->Evict().value_or(Keys{}), (Keys{"a", "b"}));
    EXPECT_EQ(file(), "CLEAN a 10 0\nCLEAN b 10 0\nCLEAN c 10 0\nDIRTY a\nDIRTY b\n");
    // As a crash would leave it: the keys are still dirty in memory.
    replayed = StateOf(j, keys);
  }
  auto again = open({WithLRUSize(2), WithCleanEntriesMaxSize(15)});
  EXPECT_EQ(StateOf(again, keys), replayed);
  EXPECT_EQ(StateOf(again, keys), (State{{{"c", {10, 0}}}, {"a", "b"}, 10}));
}

TEST_F(JournalEvict, AFailedRecordHandsOutNothing) {
  auto j = open({WithCleanEntriesMaxSize(5)});
  clean(j, {"a"}, 10);
  ASSERT_TRUE(j.journal->Close());
  auto evicted = j.journal->Evict();
  ASSERT_FALSE(evicted);
  EXPECT_TRUE(evicted.error().Message().starts_with("journal: failed to persist evictions: "))
      << evicted.error().Message();
  // Its file stays; the clean-up deals with the dirty key.
  EXPECT_TRUE(j.journal->IsDirty("a"));
  EXPECT_EQ(file(), "CLEAN a 10 0\n");
}

}  // namespace
}  // namespace journal
