// Random sequences of operations against a plain model of the journal: the
// live state, a replay of the appended records, and a replay of a snapshot
// must all match it, recency order and size included.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <list>
#include <random>

#include "lib/journal/journal.hpp"
#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

class Model {
 public:
  Model(size_t capacity, int64_t budget) : capacity_(capacity), budget_(budget) {}

  void LogDirty(const std::string& key) {
    Forget(key);
    dirty_.insert(key);
  }
  void LogClean(const std::string& key, JournalEntry e) {
    Forget(key);
    clean_.emplace_back(key, e);
    size_ += e.Size;
    if (clean_.size() > capacity_) Forget(clean_.front().first);
  }
  void Forget(const std::string& key) {
    dirty_.erase(key);
    for (auto it = clean_.begin(); it != clean_.end(); ++it) {
      if (it->first == key) {
        size_ -= it->second.Size;
        clean_.erase(it);
        return;
      }
    }
  }
  bool Use(const std::string& key) {
    for (auto it = clean_.begin(); it != clean_.end(); ++it) {
      if (it->first == key) {
        clean_.splice(clean_.end(), clean_, it);
        return true;
      }
    }
    return false;
  }
  void Discard() {
    if (budget_ < 0) return;
    while (size_ > budget_ && !clean_.empty()) Forget(clean_.front().first);
  }
  State CurrentState() const { return State{{clean_.begin(), clean_.end()}, dirty_, size_}; }

 private:
  size_t capacity_;
  int64_t budget_;
  std::list<std::pair<std::string, JournalEntry>> clean_;  // least recently used first
  std::set<std::string> dirty_;
  int64_t size_ = 0;
};

const std::vector<std::string> kModelKeys = {
    "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "a\tb", "\xC3\xA9t\xC3\xA9", "0123456789abcdef", "x y", "", " pad",
};
const std::set<std::string> kModelKeySet(kModelKeys.begin(), kModelKeys.end());

bool cleanKeyOk(const std::string& key) { return !key.empty() && key.find(' ') == std::string::npos; }
bool dirtyKeyOk(const std::string& key) { return !key.starts_with(' '); }

// loggedOnly: only LogDirty and LogClean, so the appended records alone replay
// to the state. minCapacity: at least this many clean entries fit.
void runSequence(uint32_t seed, bool loggedOnly, int steps = 150, size_t minCapacity = 1) {
  std::mt19937 rng(seed);
  const size_t capacity = std::max<size_t>(minCapacity, 1 + rng() % 6);
  const int64_t budget = static_cast<int64_t>(rng() % 200) - 20;
  ScratchDir dir;
  auto j = MustOpen(dir.JournalPath(),
                    {WithLRUSize(static_cast<int64_t>(capacity)), WithCleanEntriesMaxSize(budget)});
  Model model(capacity, budget);

  for (int step = 0; step < steps; ++step) {
    const std::string& key = kModelKeys[rng() % kModelKeys.size()];
    // Compaction flushes to disk; a few per sequence are enough.
    const uint32_t pick = rng() % 40;
    switch (loggedOnly ? pick % 2 : (pick == 0 ? 5 : pick % 5)) {
      case 0: {
        JournalEntry e{static_cast<int64_t>(rng() % 100) - 5, static_cast<uint32_t>(rng())};
        ASSERT_EQ(j.journal->LogClean(key, e).has_value(), cleanKeyOk(key)) << "seed " << seed;
        if (cleanKeyOk(key)) model.LogClean(key, e);
        break;
      }
      case 1:
        ASSERT_EQ(j.journal->LogDirty(key).has_value(), dirtyKeyOk(key)) << "seed " << seed;
        if (dirtyKeyOk(key)) model.LogDirty(key);
        break;
      case 2:
        j.journal->Remove(key);
        model.Forget(key);
        break;
      case 3: ASSERT_EQ(j.journal->IsClean(key), model.Use(key)) << "seed " << seed; break;
      case 4:
        ASSERT_TRUE(j.journal->DiscardCleanEntries()) << "seed " << seed;
        model.Discard();
        break;
      default: ASSERT_TRUE(j.journal->Regenerate()) << "seed " << seed; break;
    }
  }
  ASSERT_EQ(StateOf(j, kModelKeySet), model.CurrentState()) << "live state, seed " << seed;
  std::vector<JournalOption> reopen = {WithLRUSize(static_cast<int64_t>(capacity))};
  if (loggedOnly) {
    ASSERT_EQ(StateOf(MustOpen(dir.JournalPath(), reopen), kModelKeySet), model.CurrentState())
        << "replayed log, seed " << seed;
  }
  ASSERT_TRUE(j.journal->Regenerate());
  ASSERT_EQ(StateOf(MustOpen(dir.JournalPath(), reopen), kModelKeySet), model.CurrentState())
      << "replayed snapshot, seed " << seed;
}

TEST(RoundTrip, EveryOperationMatchesTheModelAndSurvivesASnapshot) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    runSequence(seed, false);
    if (HasFatalFailure()) return;
  }
}

TEST(RoundTrip, AppendedRecordsAloneReplayToTheState) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    runSequence(seed, true);
    if (HasFatalFailure()) return;
  }
}

// Replay keeps recency as a queue of uses that it compacts once outdated uses
// pile up past a thousand or so: only a long log reaches that, and only when
// evictions are rare enough not to clear them first.
TEST(RoundTrip, LongLogsReplayToTheState) {
  for (size_t minCapacity : {size_t{1}, size_t{5}, kModelKeys.size()}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      runSequence(seed, true, 4000, minCapacity);
      if (HasFatalFailure()) return;
    }
  }
}

// A log of many read blocks, written straight to the file: replay holds
// records a few lines back while it parses ahead, and the reader moves its
// buffer at every block, so records and keys of every length must come out
// whole wherever a block ends. Keys of 64 characters are kept inside the
// table's slots, longer ones apart; evictions hand slots from one to the other.
TEST(RoundTrip, LogsOfManyReadBlocksReplayToTheState) {
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    const size_t length = std::array<size_t, 5>{8, 63, 64, 65, 200}[rng() % 5];
    std::string key = std::to_string(i) + "-";  // unique whatever follows
    while (key.size() < length) key += "0123456789abcdef"[rng() % 16];
    keys.push_back(key);
  }
  const size_t capacity = 50;
  Model model(capacity, -1);
  std::string file;
  while (file.size() < 2 * 1024 * 1024) {
    const std::string& key = keys[rng() % keys.size()];
    if (rng() % 3 == 0) {
      file += "DIRTY " + key + "\n";
      model.LogDirty(key);
    } else {
      JournalEntry e{static_cast<int64_t>(rng() % 100000), static_cast<uint32_t>(rng())};
      file += "CLEAN " + key + " " + std::to_string(e.Size) + " " + std::to_string(e.Checksum) + "\n";
      model.LogClean(key, e);
    }
  }
  ScratchDir dir;
  testing::WriteFile(dir.JournalPath(), file);
  auto j = MustOpen(dir.JournalPath(), {WithLRUSize(static_cast<int64_t>(capacity))});
  EXPECT_EQ(StateOf(j, std::set<std::string>(keys.begin(), keys.end())), model.CurrentState());
}

}  // namespace
}  // namespace journal
