// What a crash can leave behind: an append cut at any byte, or a compaction
// stopped at any step. Replay must give the state of the complete records.

#include <gtest/gtest.h>

#include "lib/core/read_file.hpp"
#include "lib/journal/journal.hpp"
#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

struct Op {
  bool clean;
  std::string key;
  JournalEntry entry;
};

const std::vector<Op> kOps = {
    {true, "a", {10, 1}},  {false, "b", {}},       {true, "c", {-3, 4294967295u}}, {true, "a", {12, 7}},
    {false, "c", {}},      {true, "b", {0, 0}},    {true, "d\te", {99, 3}},        {false, "", {}},
    {true, "f", {5, 5}},   {false, "a", {}},       {true, "g", {1234567, 890}},    {false, "h i", {}},
};
const std::set<std::string> kCrashKeys = {"a", "b", "c", "d\te", "", "f", "g", "h i"};

// The state of the first n operations, worked out without the journal.
State expectedAfter(size_t n, size_t capacity) {
  State s;
  auto forget = [&](const std::string& key) {
    s.dirty.erase(key);
    std::erase_if(s.clean, [&](const auto& kv) {
      if (kv.first != key) return false;
      s.size -= kv.second.Size;
      return true;
    });
  };
  for (size_t i = 0; i < n; ++i) {
    const Op& op = kOps[i];
    forget(op.key);
    if (!op.clean) {
      s.dirty.insert(op.key);
      continue;
    }
    s.clean.emplace_back(op.key, op.entry);
    s.size += op.entry.Size;
    if (s.clean.size() > capacity) forget(s.clean.front().first);
  }
  return s;
}

std::string logOf(const std::vector<Op>& ops) {
  ScratchDir dir;
  auto j = MustOpen(dir.JournalPath());
  for (const Op& op : ops) {
    EXPECT_TRUE(op.clean ? j.journal->LogClean(op.key, op.entry) : j.journal->LogDirty(op.key));
  }
  return core::ReadFile(dir.JournalPath()).value();
}

TEST(CrashSafety, AFileCutAtAnyByteReplaysToItsCompleteRecords) {
  const std::string full = logOf(kOps);
  constexpr size_t kCapacity = 4;
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    ScratchDir dir;
    const std::string kept = full.substr(0, cut);
    const size_t completeLines = std::count(kept.begin(), kept.end(), '\n');
    const std::string completePart = kept.substr(0, kept.rfind('\n') + 1);
    WriteFile(dir.JournalPath(), kept);
    {
      StderrCapture log;
      auto j = MustOpen(dir.JournalPath(), {WithLRUSize(kCapacity)});
      EXPECT_EQ(log.Take(), "") << "cut at " << cut;
      EXPECT_EQ(StateOf(j, kCrashKeys), expectedAfter(completeLines, kCapacity)) << "cut at " << cut;
      EXPECT_EQ(core::ReadFile(dir.JournalPath()).value(), completePart) << "cut at " << cut;
      ASSERT_TRUE(j.journal->LogDirty("after"));
    }
    // The record logged after the cut is read back at the next start.
    auto j = MustOpen(dir.JournalPath(), {WithLRUSize(kCapacity)});
    EXPECT_TRUE(j.journal->IsDirty("after")) << "cut at " << cut;
  }
}

// Regenerate writes the snapshot to "journal.tmp", flushes it and renames it
// over "journal". Each directory below is what a crash at one step leaves.
class InterruptedCompaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ScratchDir dir;
    auto j = MustOpen(dir.JournalPath());
    for (const Op& op : kOps) ASSERT_TRUE(op.clean ? j.journal->LogClean(op.key, op.entry) : j.journal->LogDirty(op.key));
    j.journal->Remove("g");  // so the snapshot differs from the log
    oldContent_ = core::ReadFile(dir.JournalPath()).value();
    oldState_ = StateOf(MustOpen(dir.JournalPath()), kCrashKeys);
    newState_ = StateOf(j, kCrashKeys);
    ASSERT_TRUE(j.journal->Regenerate());
    newContent_ = core::ReadFile(dir.JournalPath()).value();
    ASSERT_NE(oldState_, newState_);
  }

  // Opens the journal as a restart would, and checks that it holds one of the two states in full.
  void expectRestartSees(const ScratchDir& dir, const State& want, const std::string& step) {
    StderrCapture log;
    auto j = MustOpen(dir.JournalPath());
    EXPECT_EQ(log.Take(), "") << step;
    EXPECT_EQ(StateOf(j, kCrashKeys), want) << step;
    // The next compaction goes through, whatever the last one left behind.
    ASSERT_TRUE(j.journal->Regenerate()) << step;
    EXPECT_EQ(StateOf(MustOpen(dir.JournalPath()), kCrashKeys), want) << step;
    EXPECT_FALSE(std::filesystem::exists(dir.JournalPath() + ".tmp")) << step;
  }

  std::string oldContent_, newContent_;
  State oldState_, newState_;
};

TEST_F(InterruptedCompaction, BeforeTheRenameTheOldContentStays) {
  for (size_t written = 0; written <= newContent_.size(); ++written) {
    ScratchDir dir;
    WriteFile(dir.JournalPath(), oldContent_);
    WriteFile(dir.JournalPath() + ".tmp", newContent_.substr(0, written));
    expectRestartSees(dir, oldState_,
                      "temporary file holding " + std::to_string(written) + " bytes");
  }
}

TEST_F(InterruptedCompaction, AfterTheRenameTheNewContentHoldsEverything) {
  ScratchDir dir;
  WriteFile(dir.JournalPath(), newContent_);
  expectRestartSees(dir, newState_, "renamed");
}

TEST_F(InterruptedCompaction, BeforeTheTemporaryFileTheOldContentStays) {
  ScratchDir dir;
  WriteFile(dir.JournalPath(), oldContent_);
  expectRestartSees(dir, oldState_, "not started");
}

}  // namespace
}  // namespace journal
