/*
 * Checks the journal's operations against a real file in a scratch directory, comparing both the
 * state in memory and the exact bytes on disk. A test usually opens a journal, logs keys as clean
 * or dirty, and reads the result back through the journal and the LRU it shares; some then reopen
 * the file so that replay rebuilds the state. The bytes matter as much as the memory, because some
 * changes append a record while others leave the file behind until Regenerate.
 */
#include "lib/journal/journal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <thread>

#include "lib/core/read_file.hpp"
#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

class JournalOps : public JournalFileTest {};

// The dirty record follows the clean one instead of replacing it. The last record for a key
// decides, so replay would arrive at the same state.
TEST_F(JournalOps, LogDirtyOfACleanKey) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogClean("k", {10, 1}));
  ASSERT_TRUE(j.journal->LogDirty("k"));
  EXPECT_TRUE(j.journal->IsDirty("k"));
  EXPECT_FALSE(j.journal->IsClean("k"));
  EXPECT_EQ(j.journal->Size(), 0);
  EXPECT_EQ(file(), "CLEAN k 10 1\nDIRTY k\n");
}

TEST_F(JournalOps, LogCleanOfADirtyKey) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogDirty("k"));
  ASSERT_TRUE(j.journal->LogClean("k", {10, 1}));
  EXPECT_FALSE(j.journal->IsDirty("k"));
  EXPECT_TRUE(j.journal->IsClean("k"));
  EXPECT_EQ(j.journal->Size(), 10);
}

TEST_F(JournalOps, LaterCleanReplacesTheEntryAndIsMostRecent) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogClean("k", {10, 1}));
  ASSERT_TRUE(j.journal->LogClean("j", {1, 1}));
  ASSERT_TRUE(j.journal->LogClean("k", {30, 2}));
  // Replacing takes off the old size before adding the new one: 10 + 1 - 10 + 30 = 31.
  EXPECT_EQ(j.journal->Size(), 31);
  EXPECT_EQ(j.lru->Keys(), (Keys{"j", "k"}));
  EXPECT_EQ(*j.lru->Peek("k"), (JournalEntry{30, 2}));
}

// With room for two, adding c pushes out a, so the total is 1 + 2 + 4 - 1 = 6. The key is then
// neither clean nor dirty, yet its clean record is still in the file.
TEST_F(JournalOps, CapacityEvictionForgetsTheKeyAndWritesNothing) {
  auto j = open({WithLRUSize(2)});
  ASSERT_TRUE(j.journal->LogClean("a", {1, 0}));
  ASSERT_TRUE(j.journal->LogClean("b", {2, 0}));
  ASSERT_TRUE(j.journal->LogClean("c", {4, 0}));
  EXPECT_FALSE(j.journal->IsClean("a"));
  EXPECT_FALSE(j.journal->IsDirty("a"));
  EXPECT_EQ(j.journal->Size(), 6);
  EXPECT_EQ(file(), "CLEAN a 1 0\nCLEAN b 2 0\nCLEAN c 4 0\n");
}

TEST_F(JournalOps, IsCleanCountsAsAUse) {
  auto j = open({WithCleanEntriesMaxSize(5)});
  ASSERT_TRUE(j.journal->LogClean("a", {3, 0}));
  ASSERT_TRUE(j.journal->LogClean("b", {3, 0}));
  ASSERT_TRUE(j.journal->LogClean("c", {3, 0}));
  // Three entries of 3 make 9 against a budget of 5. This lookup moves a to the recent end, so
  // discarding drops b (6 left) and c (3 left); without it a and b would go and c would stay.
  EXPECT_TRUE(j.journal->IsClean("a"));
  EXPECT_EQ(j.lru->Keys(), (Keys{"b", "c", "a"}));
  ASSERT_TRUE(j.journal->DiscardCleanEntries());
  EXPECT_EQ(j.lru->Keys(), (Keys{"a"}));
  EXPECT_EQ(j.journal->Size(), 3);
}

TEST_F(JournalOps, DiscardCleanEntriesHoldsToTheBudget) {
  struct Case {
    int64_t budget;
    Keys left;
    int64_t size;
  };
  // Entries of 10, 20 and 30 go oldest first until the total fits: budget 59 drops a (50 left),
  // budget 30 drops a and b (30 left). Budget 0 empties the cache without an error, because a
  // total of 0 is not over it.
  const Case cases[] = {
      {-1, {"a", "b", "c"}, 60},  // no budget
      {60, {"a", "b", "c"}, 60},
      {59, {"b", "c"}, 50},
      {50, {"b", "c"}, 50},  // exactly at the budget: stop
      {30, {"c"}, 30},
      {0, {}, 0},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    auto j = MustOpen(scratch.JournalPath(), {WithCleanEntriesMaxSize(c.budget)});
    ASSERT_TRUE(j.journal->LogClean("a", {10, 0}));
    ASSERT_TRUE(j.journal->LogClean("b", {20, 0}));
    ASSERT_TRUE(j.journal->LogClean("c", {30, 0}));
    std::string before = core::ReadFile(scratch.JournalPath()).value();
    ASSERT_TRUE(j.journal->DiscardCleanEntries()) << c.budget;
    EXPECT_EQ(j.lru->Keys(), c.left) << c.budget;
    EXPECT_EQ(j.journal->Size(), c.size) << c.budget;
    EXPECT_EQ(core::ReadFile(scratch.JournalPath()).value(), before) << "discarding writes nothing";
  }
}

TEST_F(JournalOps, RemoveForgetsEitherKindAndIgnoresUnknownKeys) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogClean("c", {7, 0}));
  ASSERT_TRUE(j.journal->LogDirty("d"));
  j.journal->Remove("nobody");
  EXPECT_EQ(StateOf(j, {"c", "d"}), (State{{{"c", {7, 0}}}, {"d"}, 7}));
  j.journal->Remove("c");
  j.journal->Remove("d");
  EXPECT_EQ(StateOf(j, {"c", "d"}), State{});
  // Removal appends nothing, so both records remain and reopening the file at this point would
  // bring c and d back.
  EXPECT_EQ(file(), "CLEAN c 7 0\nDIRTY d\n");
}

// A line feed inside a key would split one record into two lines, and a space in a clean key would
// blur where the size begins. The refusal therefore has to come before memory or file is touched.
TEST_F(JournalOps, RefusedKeysChangeNothing) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogClean("a b", {1, 1}).error().Is(ErrUnrecordableKey()));
  ASSERT_TRUE(j.journal->LogClean("", {1, 1}).error().Is(ErrUnrecordableKey()));
  ASSERT_TRUE(j.journal->LogClean("x\ny", {1, 1}).error().Is(ErrUnrecordableKey()));
  ASSERT_TRUE(j.journal->LogDirty("x\ny").error().Is(ErrUnrecordableKey()));
  ASSERT_TRUE(j.journal->LogDirty(" x").error().Is(ErrUnrecordableKey()));
  EXPECT_EQ(j.journal->Size(), 0);
  EXPECT_TRUE(j.lru->Keys().empty());
  EXPECT_FALSE(j.journal->IsDirty("x\ny"));
  EXPECT_EQ(file(), "");
}

TEST_F(JournalOps, FailedAppendKeepsTheMemoryChange) {
  WriteFile(dir_.JournalPath(), "");
  // A read-only handle: every append fails.
  auto opened =
      NewJournal(testing::OpenJournalFile(dir_.JournalPath(), O_RDONLY), dir_.JournalPath());
  // Opening succeeds because replay of an empty file needs no more than reading; the missing write
  // access shows at the first append.
  ASSERT_TRUE(opened);
  auto clean = opened->journal->LogClean("k", {5, 1});
  ASSERT_FALSE(clean);
  EXPECT_TRUE(clean.error().Message().starts_with("journal: failed to persist clean entry: write ")) << clean.error().Message();
  EXPECT_TRUE(opened->journal->IsClean("k"));
  auto dirty = opened->journal->LogDirty("d");
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(dirty.error().Message().starts_with("journal: failed to persist dirty entry: ")) << dirty.error().Message();
  EXPECT_TRUE(opened->journal->IsDirty("d"));
  // Compaction writes a new file and so mends the journal.
  ASSERT_TRUE(opened->journal->Regenerate());
  EXPECT_EQ(file(), "DIRTY d\nCLEAN k 5 1\n");
  ASSERT_TRUE(opened->journal->LogDirty("e"));
  EXPECT_EQ(file(), "DIRTY d\nCLEAN k 5 1\nDIRTY e\n");
}

// A file size limit makes the kernel accept only part of a record; that part
// is taken back so the next record still starts a line of its own.
TEST_F(JournalOps, PartlyWrittenRecordIsTakenBack) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogDirty("a"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write reports an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // The file holds the 8 bytes of "DIRTY a\n", so the limit is 13, and of the 12-byte record
  // "CLEAN b 1 2\n" just "CLEAN" fits. The hard limit stays as it was, so the soft one can be
  // raised again.
  tight.rlim_cur = file().size() + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto clean = j.journal->LogClean("b", {1, 2});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(clean);
  EXPECT_EQ(file(), "DIRTY a\n");
  ASSERT_TRUE(j.journal->LogDirty("c"));
  auto reopened = open();
  // The first journal still has b as clean in memory, but no record of it survived, so replay does
  // not know the key.
  EXPECT_EQ(StateOf(reopened, {"a", "b", "c"}), (State{{}, {"a", "c"}, 0}));
}

TEST_F(JournalOps, OptionsApplyInOrderAndAFailingOneStopsConstruction) {
  // The later WithLRUSize wins, so the LRU is asked for a capacity of 0 and refuses.
  auto tooSmall = NewJournal(testing::OpenJournalFile(dir_.JournalPath()), dir_.JournalPath(),
                             {WithLRUSize(5), WithLRUSize(0)});
  ASSERT_FALSE(tooSmall);
  EXPECT_EQ(tooSmall.error().Message(), "failed to initialize LRU: must provide a positive size");
  ASSERT_NE(tooSmall.error().Unwrap(), nullptr);

  core::Error optionError("bad option");
  bool laterApplied = false;
  auto failing = NewJournal(testing::OpenJournalFile(dir_.JournalPath()), dir_.JournalPath(),
                            {[&](Journal&) -> core::Status { return core::Fail(optionError); },
                             [&](Journal&) -> core::Status {
                               laterApplied = true;
                               return {};
                             }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "bad option");
  EXPECT_TRUE(failing.error().Is(optionError));
  EXPECT_FALSE(laterApplied);
}

TEST_F(JournalOps, CloseReleasesTheFileOnce) {
  auto j = open();
  ASSERT_TRUE(j.journal->Close());
  auto again = j.journal->Close();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("Invalid argument"), std::string::npos) << again.error().Message();
  // Closing leaves no file to append to, so logging must report an error rather than lose the
  // record silently.
  EXPECT_FALSE(j.journal->LogDirty("k"));
}

TEST_F(JournalOps, RegenerateOfAnEmptyJournalLeavesAnEmptyFile) {
  WriteFile(dir_.JournalPath(), "DIRTY a\n");
  auto j = open();
  j.journal->Remove("a");
  ASSERT_TRUE(j.journal->Regenerate());
  EXPECT_EQ(file(), "");
}

TEST_F(JournalOps, RegenerateWritesDirtyInByteOrderThenCleanByRecency) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogDirty("b"));
  ASSERT_TRUE(j.journal->LogClean("x", {1, 2}));
  ASSERT_TRUE(j.journal->LogDirty("a"));
  ASSERT_TRUE(j.journal->LogDirty("\xC3\xA9"));  // bytes above 0x7f sort last
  ASSERT_TRUE(j.journal->LogClean("y", {3, 4}));
  ASSERT_TRUE(j.journal->Regenerate());
  // Here a precedes b although it was logged later, while x and y keep their order of use.
  // Comparing bytes as signed chars would put 0xC3 first.
  EXPECT_EQ(file(), "DIRTY a\nDIRTY b\nDIRTY \xC3\xA9\nCLEAN x 1 2\nCLEAN y 3 4\n");
  // Appends continue in the rewritten file.
  ASSERT_TRUE(j.journal->LogDirty("z"));
  EXPECT_EQ(file(), "DIRTY a\nDIRTY b\nDIRTY \xC3\xA9\nCLEAN x 1 2\nCLEAN y 3 4\nDIRTY z\n");
}

TEST_F(JournalOps, RegenerateKeepsPermissionsAndLeavesNoTemporaryFile) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogDirty("a"));
  // Setting the mode explicitly makes the expected value independent of the umask at creation.
  // Regenerate renames a new file over the old one, so the mode has to be carried across.
  ASSERT_EQ(::chmod(dir_.JournalPath().c_str(), 0750), 0);
  ASSERT_TRUE(j.journal->Regenerate());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.JournalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(std::filesystem::exists(dir_.JournalPath() + ".tmp"));
}

TEST_F(JournalOps, FailedRegenerateKeepsTheOldFileInUse) {
  auto j = open();
  ASSERT_TRUE(j.journal->LogDirty("a"));
  // The temporary file's name is taken by a directory, so it cannot be created.
  std::filesystem::create_directory(dir_.JournalPath() + ".tmp");
  auto regenerated = j.journal->Regenerate();
  ASSERT_FALSE(regenerated);
  EXPECT_TRUE(regenerated.error().Message().starts_with("Create: ")) << regenerated.error().Message();
  ASSERT_TRUE(j.journal->LogDirty("b"));
  EXPECT_EQ(file(), "DIRTY a\nDIRTY b\n");
  EXPECT_TRUE(j.journal->IsDirty("a"));
}

// Every change goes through the journal's lock, so Size() matches the clean
// entries and the file replays to the state in memory, whatever the interleaving.
TEST_F(JournalOps, ConcurrentUseKeepsStateAndFileInStep) {
  auto j = open({WithLRUSize(40), WithCleanEntriesMaxSize(400)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        // 13 shares no factor with 64, so each thread cycles through all 64 keys from its own
        // offset, and the threads keep meeting on the same keys.
        std::string key = "k" + std::to_string((i * 13 + t * 7) % 64);
        switch ((i + t) % 6) {
          case 0:
          case 1: ASSERT_TRUE(j.journal->LogClean(key, {i % 50, static_cast<uint32_t>(i)})); break;
          case 2: ASSERT_TRUE(j.journal->LogDirty(key)); break;
          case 3: j.journal->IsClean(key); break;
          case 4: j.lru->Keys(); break;
          default: ASSERT_TRUE(j.journal->DiscardCleanEntries()); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> keys;
  for (int i = 0; i < 64; ++i) keys.insert("k" + std::to_string(i));
  State live = StateOf(j, keys);
  int64_t sum = 0;
  for (const auto& [key, e] : live.clean) sum += e.Size;
  EXPECT_EQ(live.size, sum);

  // Discarded keys leave their clean records in the file, so a plain reopen could bring them back.
  // The snapshot holds just the current state, least recently used first, which lets replay
  // restore the order too.
  ASSERT_TRUE(j.journal->Regenerate());
  auto reopened = open({WithLRUSize(40)});
  EXPECT_EQ(StateOf(reopened, keys), live);
}

}  // namespace
}  // namespace journal
