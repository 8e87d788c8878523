/*
 * Checks the record writers, the parser and the key checks with tables of literal lines and keys.
 * The number tables reach both ways through parseRecord, the quick one for short unsigned digits
 * and the general one that also words the errors.
 */
#include "lib/journal/record.hpp"

#include <gtest/gtest.h>

#include "lib/journal/journal.hpp"

namespace journal {
namespace {

TEST(Record, WritersProduceOneLinePerRecord) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {dirtyLog("k"), "DIRTY k\n"},
      {dirtyLog(""), "DIRTY \n"},
      {cleanLog("k", {512, 77}), "CLEAN k 512 77\n"},
      {cleanLog("k", {0, 0}), "CLEAN k 0 0\n"},
      {cleanLog("k", {-1, 4294967295u}), "CLEAN k -1 4294967295\n"},
      {cleanLog("k", {INT64_MIN, 1}), "CLEAN k -9223372036854775808 1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want);
}

TEST(Record, NumberFieldsFollowDecimalIntegerRules) {
  struct Case {
    std::string line;
    int64_t size;
    uint32_t checksum;
  };
  // Signs and numbers above 18 digits take the general parse, the others the quick one. The
  // checksum keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1, -1 gives 4294967295, and
  // the smallest int64 gives 0.
  const Case accepted[] = {
      {"CLEAN k +5 +6\n", 5, 6},
      {"CLEAN k 007 010\n", 7, 10},
      {"CLEAN k -1 -1\n", -1, 4294967295u},
      {"CLEAN k 1 4294967297\n", 1, 1},  // low 32 bits
      {"CLEAN k 9223372036854775807 -9223372036854775808\n", INT64_MAX, 0},
  };
  for (const Case& c : accepted) {
    auto r = parseRecord(c.line);
    ASSERT_TRUE(r) << c.line << r.error().Message();
    EXPECT_EQ(r->entry, (JournalEntry{c.size, c.checksum})) << c.line;
  }

  struct Bad {
    std::string line, error;
  };
  // Fields split at the first two spaces after the kind word, so a doubled space leaves an empty
  // size, and a third number stays inside the checksum text as "6 7".
  const Bad refused[] = {
      {"CLEAN k x 5\n", R"(size: parsing "x": invalid syntax)"},
      {"CLEAN k  5 6\n", R"(size: parsing "": invalid syntax)"},
      {"CLEAN k 5 6 7\n", R"(checksum: parsing "6 7": invalid syntax)"},
      {"CLEAN k +-5 6\n", R"(size: parsing "+-5": invalid syntax)"},
      {"CLEAN k - 6\n", R"(size: parsing "-": invalid syntax)"},
      {"CLEAN k 0x10 6\n", R"(size: parsing "0x10": invalid syntax)"},
      {"CLEAN k 9223372036854775808 6\n", R"(size: parsing "9223372036854775808": value out of range)"},
      {"CLEAN k 1 -9223372036854775809\n", R"(checksum: parsing "-9223372036854775809": value out of range)"},
  };
  for (const Bad& c : refused) {
    auto r = parseRecord(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(r.error().Is(ErrCorruptedRecord()));
  }
}

TEST(Record, RefusesKeysNoRecordCanCarry) {
  struct Case {
    std::string key;
    bool dirtyOk, cleanOk;
  };
  // A clean key ends at the first space, so "a b" would replay as a; a dirty key runs to the end
  // of the line and may hold one. White space at either end would be trimmed away in both kinds.
  const Case cases[] = {
      {"0123abcdef", true, true},
      {"a\tb", true, true},
      {"", true, false},
      {"a b", true, false},
      {"a\nb", false, false},
      {"k\n", false, false},
      {" k", false, false},
      {"k\r", false, false},
      {"k\u00A0", false, false},
  };
  for (const Case& c : cases) {
    auto dirty = checkDirtyKey(c.key);
    auto clean = checkCleanKey(c.key);
    EXPECT_EQ(dirty.has_value(), c.dirtyOk) << ::testing::PrintToString(c.key);
    EXPECT_EQ(clean.has_value(), c.cleanOk) << ::testing::PrintToString(c.key);
    if (!clean) {
      EXPECT_TRUE(clean.error().Is(ErrUnrecordableKey()));
    }
  }
}

}  // namespace
}  // namespace journal
