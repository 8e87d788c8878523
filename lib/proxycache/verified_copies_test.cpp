// The memory tier's own rules: what it keeps, what it lets go first, and
// that a copy whose journal entry changed is never handed out. The checks
// against files changed on disk run through the cache (proxycache_test.cpp).

#include "lib/proxycache/verified_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/proxycache/test_support.hpp"

namespace proxycache {
namespace {

class VerifiedCopiesTest : public ::testing::Test {
 protected:
  // A file of `size` bytes named `key`, and its identity.
  FileIdentity makeFile(const std::string& key, std::int64_t size) {
    const int fd = ::open(path(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    auto identity = identityOfOpenFile(fd);
    ::close(fd);
    return *identity;
  }
  std::string path(const std::string& key) const { return dir_.Path() + "/" + key; }

  // Keeps a copy of a new file of `size` bytes; returns its journal entry.
  journal::JournalEntry keep(VerifiedCopies& copies, const std::string& key, std::int64_t size) {
    const journal::JournalEntry entry{.Size = size, .Checksum = 7};
    copies.Keep(key, entry, makeFile(key, size), std::make_shared<const entryContent>());
    return entry;
  }

  testing::ScratchDir dir_{"verified-copies-test"};
};

TEST_F(VerifiedCopiesTest, StaysWithinItsBudgetLettingTheLeastRecentlyServedGo) {
  VerifiedCopies copies(/*budgetBytes=*/300, /*maxCopyBytes=*/200);
  const auto a = keep(copies, "a", 100);
  const auto b = keep(copies, "b", 100);
  EXPECT_TRUE(copies.HasRoomFor(100));
  EXPECT_FALSE(copies.HasRoomFor(201)) << "larger than any copy";
  const auto c = keep(copies, "c", 100);
  EXPECT_FALSE(copies.HasRoomFor(1)) << "a new copy would push one out";
  ASSERT_NE(copies.Find("a", a, path("a")), nullptr);  // now b is the oldest
  const auto d = keep(copies, "d", 100);
  EXPECT_EQ(copies.Find("b", b, path("b")), nullptr);
  EXPECT_NE(copies.Find("a", a, path("a")), nullptr);
  EXPECT_NE(copies.Find("c", c, path("c")), nullptr);
  EXPECT_NE(copies.Find("d", d, path("d")), nullptr);
  EXPECT_EQ(copies.BytesHeld(), 300);

  // Too large for one copy: not kept, and nothing else is pushed out for it.
  const auto big = keep(copies, "big", 201);
  EXPECT_EQ(copies.Find("big", big, path("big")), nullptr);
  EXPECT_EQ(copies.BytesHeld(), 300);
}

TEST_F(VerifiedCopiesTest, ACopyVerifiedAgainstAnotherJournalEntryIsDropped) {
  VerifiedCopies copies(1000, 1000);
  const auto entry = keep(copies, "k", 10);
  for (const journal::JournalEntry other : {journal::JournalEntry{.Size = 10, .Checksum = 8},
                                            journal::JournalEntry{.Size = 11, .Checksum = 7}}) {
    keep(copies, "k", 10);
    EXPECT_EQ(copies.Find("k", other, path("k")), nullptr);
    EXPECT_EQ(copies.BytesHeld(), 0);
  }
  keep(copies, "k", 10);
  EXPECT_NE(copies.Find("k", entry, path("k")), nullptr);
}

}  // namespace
}  // namespace proxycache
