/*
 * Drives the LRU through its public calls and checks recency order, returned values and eviction
 * callbacks against each other. Entries differ by Size, so a test can tell which one came back,
 * and Keys shows the whole order. The last two tests bring in other threads: one reads the map
 * from inside a callback, the other mixes calls and checks the map after all threads have joined.
 */
#include "lib/journal/lru.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

JournalEntryPtr entry(int64_t size) { return std::make_shared<const JournalEntry>(JournalEntry{size, 0}); }

struct Evictions {
  std::vector<std::pair<std::string, int64_t>> seen;
  LRU::EvictCallback Callback() {
    // The callback holds a pointer to this object, so an Evictions must outlive the calls on the
    // map and stay at its address; seen has no lock of its own.
    return [this](const std::string& key, const JournalEntryPtr& e) { seen.emplace_back(key, e->Size); };
  }
};

TEST(LRU, RefusesCapacityBelowOne) {
  for (int64_t capacity : {0, -1, -20000}) {
    auto lru = LRU::New(capacity, nullptr);
    ASSERT_FALSE(lru) << capacity;
    EXPECT_EQ(lru.error().Message(), "must provide a positive size");
  }
  EXPECT_TRUE(LRU::New(1, nullptr));
}

TEST(LRU, AddingBeyondCapacityEvictsTheLeastRecentlyUsed) {
  Evictions ev;
  auto lru = *LRU::New(2, ev.Callback());
  EXPECT_EQ(lru->Add("a", entry(1)), std::nullopt);
  EXPECT_EQ(lru->Add("b", entry(2)), std::nullopt);
  // The order is a, b at capacity 2, so the third key pushes out a, and both the return value and
  // the callback report it.
  EXPECT_EQ(lru->Add("c", entry(3)), "a");
  EXPECT_EQ(lru->Keys(), (Keys{"b", "c"}));
  EXPECT_EQ(ev.seen, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}}));
  EXPECT_EQ(lru->Peek("a"), nullptr);
  EXPECT_EQ(lru->Len(), 2u);
}

TEST(LRU, GetCountsAsAUsePeekAndOldestDoNot) {
  auto lru = *LRU::New(3, nullptr);
  lru->Add("a", entry(1));
  lru->Add("b", entry(2));
  lru->Add("c", entry(3));

  ASSERT_NE(lru->Peek("a"), nullptr);
  EXPECT_EQ(lru->Peek("a")->Size, 1);
  EXPECT_EQ(lru->Oldest()->first, "a");
  EXPECT_EQ(lru->Keys(), (Keys{"a", "b", "c"}));

  ASSERT_NE(lru->Get("a"), nullptr);
  EXPECT_EQ(lru->Keys(), (Keys{"b", "c", "a"}));
  EXPECT_EQ(lru->Oldest()->first, "b");
  EXPECT_EQ(lru->Oldest()->second->Size, 2);
  EXPECT_EQ(lru->Get("missing"), nullptr);
  EXPECT_EQ(lru->Keys(), (Keys{"b", "c", "a"}));
}

TEST(LRU, AddingAPresentKeyReplacesItWithoutCallback) {
  Evictions ev;
  auto lru = *LRU::New(2, ev.Callback());
  lru->Add("a", entry(1));
  lru->Add("b", entry(2));
  // Replacing still counts as a use: a, b becomes b, a, while the length stays 2 and nothing is
  // evicted.
  EXPECT_EQ(lru->Add("a", entry(10)), std::nullopt);
  EXPECT_EQ(lru->Keys(), (Keys{"b", "a"}));
  EXPECT_EQ(lru->Peek("a")->Size, 10);
  EXPECT_TRUE(ev.seen.empty());
}

TEST(LRU, RemoveCallsTheCallbackOnlyForPresentKeys) {
  Evictions ev;
  auto lru = *LRU::New(2, ev.Callback());
  lru->Add("a", entry(1));
  EXPECT_FALSE(lru->Remove("zz"));
  EXPECT_TRUE(ev.seen.empty());
  EXPECT_TRUE(lru->Remove("a"));
  EXPECT_EQ(ev.seen, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}}));
  EXPECT_FALSE(lru->Oldest());
  EXPECT_TRUE(lru->Keys().empty());
}

// The callback must run with the map's lock released: another thread reading
// the map from inside the callback would otherwise wait until it returns.
TEST(LRU, CallbackRunsAfterTheLockIsReleased) {
  // Declared ahead of the callback, which captures it by reference; it is assigned before the
  // first Add can evict.
  std::shared_ptr<LRU> lru;
  std::vector<bool> readable;
  auto onEvict = [&](const std::string&, const JournalEntryPtr&) {
    // The read needs a thread of its own, since a thread that already holds a shared_mutex must
    // not lock it again.
    auto reader = std::async(std::launch::async, [&] { return lru->Len(); });
    readable.push_back(reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  };
  lru = *LRU::New(1, onEvict);
  lru->Add("a", entry(1));
  lru->Add("b", entry(2));  // evicts a
  lru->Remove("b");
  EXPECT_EQ(readable, (std::vector<bool>{true, true}));
}

TEST(LRU, StaysConsistentUnderConcurrentUse) {
  auto lru = *LRU::New(50, [](const std::string&, const JournalEntryPtr&) {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Threads meet on the same keys: thread 0 adds multiples of 5, and thread 1 removes such
        // keys, as at i = 2, where 14 + 1 gives 15.
        std::string key = std::to_string((i * 7 + t) % 120);
        switch (i % 5) {
          case 0: lru->Add(key, entry(i)); break;
          case 1: lru->Get(key); break;
          case 2: lru->Remove(key); break;
          case 3: lru->Keys(); break;
          default: lru->Oldest(); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Keys keys = lru->Keys();
  EXPECT_LE(keys.size(), 50u);
  EXPECT_EQ(keys.size(), lru->Len());
  for (const std::string& key : keys) EXPECT_NE(lru->Peek(key), nullptr) << key;
}

}  // namespace
}  // namespace journal
