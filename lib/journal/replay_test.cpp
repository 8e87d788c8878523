// Replay of journal files, through NewJournal as the cache store uses it.

#include <gtest/gtest.h>

#include "lib/core/read_file.hpp"
#include "lib/journal/journal.hpp"
#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

// The parametrized test looks for this prefix, the row's error and the suffix as one unbroken
// string, so a row must spell out the replay error in full, not a fragment of it.
constexpr char kWarningPrefix[] = "NewJournal: unable to load journal ";
constexpr char kWarningSuffix[] = ", will reinitialize\n";

struct ReplayCase {
  std::string name;
  std::string file;
  State want;
  std::string error;  // the replay error in the warning line; empty: no warning
  // Wide enough that no row evicts by default. It stands last so that rows can leave it out; only
  // the capacity row sets it, to 2.
  int64_t lruSize = 100;
};

// The size is passed in rather than summed from clean, so the journal's running total is checked
// against an independent number. The order of clean counts too: least recently used first.
State state(std::vector<std::pair<std::string, JournalEntry>> clean, std::set<std::string> dirty,
            int64_t size) {
  return State{std::move(clean), std::move(dirty), size};
}

// StateOf asks about these keys alone, so a dirty key missing here would go unnoticed. A row that
// brings in a new dirty key must add it.
const std::set<std::string> kReplayKeys = {"", "a", "b", "c", "k", "x", "y", "CLEAN", "a b"};

// A row with an error still expects the records above the bad line, and nothing from those below
// it. Kinds are five bytes and the sixth is skipped whatever it is: "CLEANER 1 2" is CLEAN, the
// separator E and the key R. Checksums wrap to 32 bits: 4294967298 is 2^32 + 2 and becomes 2,
// while -1 becomes 4294967295.
const ReplayCase kReplayCases[] = {
    {"empty file", "", state({}, {}, 0), ""},
    {"one of each", "CLEAN k 512 77\nDIRTY a\n", state({{"k", {512, 77}}}, {"a"}, 512), ""},
    {"partial last line is dropped", "CLEAN k 512 77\nDIRTY a", state({{"k", {512, 77}}}, {}, 512),
     ""},
    {"partial clean record is dropped", "DIRTY a\nCLEAN k 51", state({}, {"a"}, 0), ""},
    {"blank line stops replay", "DIRTY a\n\nDIRTY b\n", state({}, {"a"}, 0), "corrupted record"},
    {"lower-case kind", "DIRTY a\ndirty b\nDIRTY c\n", state({}, {"a"}, 0), "corrupted record"},
    {"leading space", " DIRTY a\n", state({}, {}, 0), "corrupted record"},
    {"five bytes", "DIRT\n", state({}, {}, 0), "corrupted record"},
    {"six-byte dirty line", "DIRTY\n", state({}, {""}, 0), ""},
    {"six-byte clean line", "CLEAN\n", state({}, {}, 0), "corrupted record"},
    {"clean with one number", "CLEAN k 5\n", state({}, {}, 0), "corrupted record"},
    {"size not a number", "DIRTY a\nCLEAN k x 5\nDIRTY b\n", state({}, {"a"}, 0),
     R"(size: parsing "x": invalid syntax)"},
    {"two numbers in the checksum", "CLEAN k 5 6 7\n", state({}, {}, 0),
     R"(checksum: parsing "6 7": invalid syntax)"},
    {"negative checksum and size", "CLEAN k -1 -1\n", state({{"k", {-1, 4294967295u}}}, {}, -1),
     ""},
    {"checksum keeps low 32 bits", "CLEAN k 1 4294967298\n", state({{"k", {1, 2}}}, {}, 1), ""},
    {"carriage returns", "DIRTY a\r\nCLEAN b 1 2\r\n", state({{"b", {1, 2}}}, {"a"}, 1), ""},
    {"unicode white space around fields", "DIRTY \u00A0a\u3000\nCLEAN b 1 2\u2003\n",
     state({{"b", {1, 2}}}, {"a"}, 1), ""},
    {"empty dirty key", "DIRTY \n", state({}, {""}, 0), ""},
    {"any separator byte", "DIRTY\ta\nCLEANxb 1 2\n", state({{"b", {1, 2}}}, {"a"}, 1), ""},
    {"dirty key may hold spaces", "DIRTY a b\n", state({}, {"a b"}, 0), ""},
    {"kind word is the whole start", "CLEANER 1 2\n", state({{"R", {1, 2}}}, {}, 1), ""},
    {"dirty after clean", "CLEAN k 5 1\nDIRTY k\n", state({}, {"k"}, 0), ""},
    {"clean after dirty", "DIRTY k\nCLEAN k 5 1\n", state({{"k", {5, 1}}}, {}, 5), ""},
    {"later clean wins", "CLEAN k 10 1\nCLEAN k 30 2\n", state({{"k", {30, 2}}}, {}, 30), ""},
    {"recency follows the last clean record", "CLEAN a 1 0\nCLEAN b 2 0\nCLEAN a 3 0\n",
     state({{"b", {2, 0}}, {"a", {3, 0}}}, {}, 5), ""},
    {"capacity keeps the last n", "CLEAN a 1 0\nCLEAN b 2 0\nCLEAN c 4 0\n",
     state({{"b", {2, 0}}, {"c", {4, 0}}}, {}, 6), "", 2},
};

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, BuildsTheStateOfTheRecordsBeforeAnyError) {
  const ReplayCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir.JournalPath(), c.file);
  // The capture has to begin before the open, since replay runs and warns inside it.
  StderrCapture log;
  auto j = MustOpen(dir.JournalPath(), {WithLRUSize(c.lruSize)});
  std::string logged = log.Take();
  // A failed open hands back an empty OpenedJournal, which StateOf would dereference, so the test
  // stops here.
  ASSERT_TRUE(j.journal);
  EXPECT_EQ(StateOf(j, kReplayKeys), c.want);
  if (c.error.empty()) {
    EXPECT_EQ(logged, "");
  } else {
    // One line on the plain process log: the stamp, then the warning.
    EXPECT_NE(logged.find(kWarningPrefix + c.error + kWarningSuffix), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Replay, ::testing::ValuesIn(kReplayCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "lower-case kind" becomes lower_case_kind. Row names must stay
                             // distinct after this. The cast is needed because isalnum is
                             // undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ReplayFile, LinesLongerThanTheReadBufferReplayWhole) {
  ScratchDir dir;
  // The second long key is the first plus one x: if a read cut the keys short, the two would merge
  // and the clean entry would turn dirty.
  std::string longKey(10000, 'z');
  WriteFile(dir.JournalPath(), "DIRTY a\nCLEAN " + longKey + " 7 8\nDIRTY " + longKey + "x\n");
  auto j = MustOpen(dir.JournalPath());
  EXPECT_EQ(StateOf(j, {"a", longKey, longKey + "x"}),
            state({{longKey, {7, 8}}}, {"a", longKey + "x"}, 7));
}

// After a bad line the file is rewritten from what was replayed, so records
// logged from then on count at the next start.
TEST(ReplayFile, CorruptedLineIsCompactedAwaySoLaterRecordsSurvive) {
  ScratchDir dir;
  WriteFile(dir.JournalPath(), "CLEAN a 1 2\nGARBAGE\nDIRTY lost\n");
  {
    // Absorbs the warning this open prints. The inner scope must end before the next capture
    // starts, as GoogleTest allows one stderr capture at a time.
    StderrCapture log;
    auto j = MustOpen(dir.JournalPath());
    // The rewrite has already happened when the open returns, before any new record is logged.
    EXPECT_EQ(core::ReadFile(dir.JournalPath()).value(), "CLEAN a 1 2\n");
    ASSERT_TRUE(j.journal->LogDirty("b"));
  }
  StderrCapture log;
  auto j = MustOpen(dir.JournalPath());
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(StateOf(j, {"a", "b", "lost"}), state({{"a", {1, 2}}}, {"b"}, 1));
}

// A cut-short append is removed before anything is appended, so the next
// record starts on a line of its own.
TEST(ReplayFile, TornLastLineIsCutBeforeAppending) {
  ScratchDir dir;
  WriteFile(dir.JournalPath(), "CLEAN a 1 2\nCLEAN b 3");
  {
    StderrCapture log;
    auto j = MustOpen(dir.JournalPath());
    // An unfinished last line counts as a torn append, not as corruption, so no warning is
    // printed.
    EXPECT_EQ(log.Take(), "");
    EXPECT_EQ(core::ReadFile(dir.JournalPath()).value(), "CLEAN a 1 2\n");
    ASSERT_TRUE(j.journal->LogClean("c", {5, 6}));
  }
  // Without the cut, the new record would have run on as "CLEAN b 3CLEAN c 5 6".
  EXPECT_EQ(core::ReadFile(dir.JournalPath()).value(), "CLEAN a 1 2\nCLEAN c 5 6\n");
  auto j = MustOpen(dir.JournalPath());
  EXPECT_EQ(StateOf(j, {}), state({{"a", {1, 2}}, {"c", {5, 6}}}, {}, 6));
}

// A handle without O_APPEND still appends after the last complete record.
TEST(ReplayFile, AppendsAtTheEndOnAHandleWithoutAppendMode) {
  ScratchDir dir;
  WriteFile(dir.JournalPath(), "DIRTY a\nDIRTY b\nDIR");
  // Without O_APPEND a write lands at the file offset, which must therefore be 16, after two
  // records of 8 bytes. Left at 19, where reading ended, it would leave a gap of three zero bytes
  // after the cut.
  auto opened = NewJournal(testing::OpenJournalFile(dir.JournalPath(), O_RDWR), dir.JournalPath());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->journal->LogDirty("c"));
  EXPECT_EQ(core::ReadFile(dir.JournalPath()).value(), "DIRTY a\nDIRTY b\nDIRTY c\n");
}

}  // namespace
}  // namespace journal
