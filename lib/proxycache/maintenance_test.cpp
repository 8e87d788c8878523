// Invalidation and clean-up against a real cache directory, a real journal
// and, where fetches are involved, a real origin on loopback.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "lib/proxycache/proxycache.hpp"
#include "lib/proxycache/test_support.hpp"

namespace proxycache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace proxycache::testing;

// Takes away this thread's power to ignore file permissions (a root test
// run has it), so that permission failures can be staged; gives it back at
// the end. Ok() is false where that is not possible.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // A failed capget returns with ok_ still false, so the destructor will not write back sets
    // that were never read.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface spreads each capability set over two 32-bit words, so capset
    // needs both elements even though the two bits cleared here lie in the first.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // The bits leave the effective set alone and stay in the permitted set. That is what allows
    // the destructor to raise them again; a capability dropped from the permitted set could not be
    // regained.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool Ok() const { return ok_; }

 private:
  // The pid stays zero, which stands for the calling thread. The object must therefore be
  // destroyed on the thread that made it, and threads already running keep their capabilities.
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class MaintenanceTest : public testing::CacheDirTest {
 protected:
  void SetUp() override {
    CacheDirTest::SetUp();
    open();
  }
};

// The journal lies in the directory that is scanned and is no key's file, so without the exception
// for its name it would count as an orphan of age zero or more and be deleted. The rewrite folds
// the two DIRTY records into one and puts dirty keys ahead of clean ones.
TEST_F(MaintenanceTest, DirectoryWithOnlyTheJournalIsCompacted) {
  logDirty("k");
  logClean("c", 10);
  logDirty("k");
  ASSERT_TRUE(cache_->CleanUp().has_value());
  EXPECT_EQ(journalText(), "DIRTY k\nCLEAN c 10 7\n");
  EXPECT_TRUE(fs::exists(path("journal")));
  // One entry is the journal itself; a compaction file left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The limits are 72 hours for a clean key's file and zero for dirty and orphaned ones, and a file
// goes once its age is not below its limit. The file of 72h is at the limit or just past it when
// the scan starts, so it goes, while the one of 71h stays.
TEST_F(MaintenanceTest, FilesAreJudgedByTheirClassAndAge) {
  logClean("futureClean", 1);
  logClean("clean71", 2);
  logClean("cleanNoFile", 3);
  logClean("clean72", 4);
  logDirty("dirty1s");
  logDirty("futureDirty");
  logDirty("subdirty");
  logDirty("dirtyNoFile");
  writeFile("clean71", 71h);
  writeFile("clean72", 72h);
  writeFile("dirty1s", 1s);
  writeFile("orphan", 1s);
  // A modification time an hour ahead gives an age of about minus one hour. That is below even the
  // zero limit, so these three stay whatever their class.
  writeFile("futureClean", -1h);
  writeFile("futureDirty", -1h);
  writeFile("futureOrphan", -1h);
  // A directory that bears a dirty key's name: the scan passes over directories before it asks the
  // journal, so both the directory and the dirty mark remain.
  fs::create_directory(path("subdirty"));

  ASSERT_TRUE(cache_->CleanUp().has_value());

  // Deleting a file also removes its key from the journal, so clean72 and dirty1s end up neither
  // clean nor dirty. The scan walks files, not keys, so the two keys without a file keep their
  // state.
  const struct {
    const char* name;
    bool fileStays;
    bool clean, dirty;
  } want[] = {
      {"clean71", true, true, false},      {"clean72", false, false, false},
      {"dirty1s", false, false, false},    {"orphan", false, false, false},
      {"futureClean", true, true, false},  {"futureDirty", true, false, true},
      {"futureOrphan", true, false, false}, {"subdirty", true, false, true},
      {"dirtyNoFile", false, false, true}, {"cleanNoFile", false, true, false},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(fs::exists(path(w.name)), w.fileStays);
    EXPECT_EQ(cleanEntries().Peek(w.name) != nullptr, w.clean);
    EXPECT_EQ(cacheJournal().IsDirty(w.name), w.dirty);
  }
  // Dirty keys in byte order; then the clean entries, least recently used
  // first: the one without a file keeps its old place, those the scan
  // looked at follow in name order.
  EXPECT_EQ(journalText(),
            "DIRTY dirtyNoFile\nDIRTY futureDirty\nDIRTY subdirty\n"
            "CLEAN cleanNoFile 3 7\nCLEAN clean71 2 7\nCLEAN futureClean 1 7\n");
}

// Two entries of three quarters of the budget make one and a half budgets, so one must go. The
// journal forgets "a", the older record, before the scan runs; its file is then an orphan and is
// deleted in the same clean-up.
TEST_F(MaintenanceTest, CleanEntriesOverTheBudgetGoLeastRecentlyUsedFirst) {
  // Each fits the build's budget; both do not.
  const std::int64_t size = config::CACHE_BYTES / 4 * 3;
  logClean("a", size);
  logClean("b", size);
  // At an age of one second both files are far from the 72-hour limit, so age cannot be what
  // removes one of them.
  writeFile("a", 1s);
  writeFile("b", 1s);
  ASSERT_TRUE(cache_->CleanUp().has_value());
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_TRUE(fs::exists(path("b")));
  EXPECT_EQ(cacheJournal().Size(), size);
  EXPECT_EQ(journalText(), "CLEAN b " + std::to_string(size) + " 7\n");
}

TEST_F(MaintenanceTest, InvalidateURLMarksTheKeyOfTheTextAsGiven) {
  const std::string url = "https://assets.quillmere.example/never/fetched.png";
  ASSERT_TRUE(cache_->InvalidateURL(url).has_value());
  const std::string key = assetHash(url);
  EXPECT_TRUE(cacheJournal().IsDirty(key));
  // The key is the hash of the raw text, so one more slash names another entry.
  EXPECT_FALSE(cacheJournal().IsDirty(assetHash(url + "/")));
  EXPECT_EQ(journalText(), "DIRTY " + key + "\n");

  // A dirty key without a file survives the clean-up: the scan has nothing to visit for it, and
  // the rewrite writes its record again.
  ASSERT_TRUE(cache_->CleanUp().has_value());
  EXPECT_TRUE(cacheJournal().IsDirty(key));
  EXPECT_EQ(journalText(), "DIRTY " + key + "\n");
}

TEST_F(MaintenanceTest, InvalidateMakesACleanKeyDirtyAndReturnsTheJournalsError) {
  logClean("k", 5);
  ASSERT_TRUE(cache_->Invalidate("k").has_value());
  EXPECT_TRUE(cacheJournal().IsDirty("k"));
  EXPECT_EQ(cleanEntries().Peek("k"), nullptr);
  // Invalidation appends a record and leaves the older CLEAN line in place; the later line decides
  // the key's state.
  EXPECT_EQ(journalText(), "CLEAN k 5 7\nDIRTY k\n");
  // Records are one per line, so a key with a line break must be refused: written out, it would
  // read as two records.
  EXPECT_FALSE(cache_->Invalidate("two\nlines").has_value());
}

// The stop closes the cache's journal: what comes after is refused, not
// half written, and a second close is an error, not a double close.
TEST_F(MaintenanceTest, CloseEndsTheJournalsWrites) {
  logDirty("k");
  ASSERT_TRUE(cache_->Close().has_value());
  EXPECT_FALSE(cache_->Invalidate("j").has_value());
  EXPECT_FALSE(cache_->InvalidateURL("https://assets.quillmere.example/a.png").has_value());
  EXPECT_EQ(journalText(), "DIRTY k\n");
  auto again = cache_->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Message().find("Invalid argument"), std::string::npos) << again.error().Message();
}

TEST_F(MaintenanceTest, FailedRewriteIsReturnedAfterTheScan) {
  logDirty("d");
  writeFile("d", 1s);
  // The compaction file's name taken by a directory: the rewrite cannot start.
  fs::create_directory(path("journal.tmp"));
  auto cleaned = cache_->CleanUp();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_TRUE(cleaned.error().Message().starts_with("could not regenerate journal: ")) << cleaned.error().Message();
  // CleanUp logs a failed early step and carries on, and returns the rewrite's error alone. The
  // dirty file is therefore gone although the call failed.
  EXPECT_FALSE(fs::exists(path("d")));  // the earlier steps have run
  auto entry = logEntry("regenerate journal");
  EXPECT_EQ(field(entry, "severity"), "error");
  EXPECT_EQ(field(entry, "error"), cleaned.error().Message());
  EXPECT_EQ(field(entry, "lib"), "proxycache");
  EXPECT_EQ(field(entry, "cacheDir"), dir_);
}

TEST_F(MaintenanceTest, UnreadableDirectoryIsLoggedTwiceAndTheJournalStillRewritten) {
  logDirty("k");
  logDirty("k");
  writeFile("orphan", 1s);
  // Mode 0300 leaves write and search but no read permission: names in the directory can still be
  // opened and created, but it cannot be listed.
  ASSERT_EQ(::chmod(dir_.c_str(), 0300), 0);
  {
    WithoutPermissionOverride restricted;
    // An ordinary user is bound by the mode bits anyway, so a failed capability change matters to
    // root alone, and the test is skipped just there.
    if (!restricted.Ok() && ::geteuid() == 0) GTEST_SKIP() << "cannot drop the permission override";
    // Whether the whole call succeeds depends on the journal's final flush of
    // the directory, which needs read access; what this step owes is below.
    (void)cache_->CleanUp();
  }
  // The failure is logged once by the scan, with the cause in the error field, and once by
  // CleanUp, which puts the whole text in the message and sets no such field.
  auto scan = logEntry("could not get directory contents");
  EXPECT_EQ(field(scan, "severity"), "error");
  EXPECT_TRUE(field(scan, "error").starts_with("read dir: open " + dir_ + ": "));
  auto step = logEntry("discard invalid files: " + field(scan, "error"));
  EXPECT_EQ(field(step, "severity"), "warn");
  EXPECT_FALSE(step.contains("error"));
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_TRUE(fs::exists(path("orphan")));
  EXPECT_EQ(journalText(), "DIRTY k\n");
}

TEST_F(MaintenanceTest, UndeletableFileIsLoggedAndItsKeyForgotten) {
  logDirty("d");
  writeFile("d", 1s);
  // Mode 0550 still allows listing and lstat but no change to the directory, so the scan reaches
  // the file and fails at deleting it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0550), 0);
  {
    WithoutPermissionOverride restricted;
    if (!restricted.Ok() && ::geteuid() == 0) GTEST_SKIP() << "cannot drop the permission override";
    (void)cache_->CleanUp();  // the rewrite fails too: the directory is read-only
  }
  auto entry = logEntry("could not remove file: d");
  EXPECT_EQ(field(entry, "severity"), "warn");
  EXPECT_TRUE(field(entry, "error").starts_with("remove " + path("d") + ": "));
  EXPECT_TRUE(fs::exists(path("d")));
  // The scan drops the key before it deletes the file. When the deletion fails, the file is left
  // as an orphan, which a later clean-up tries again.
  EXPECT_FALSE(cacheJournal().IsDirty("d"));
}

TEST_F(MaintenanceTest, InvalidatedURLIsFetchedAgain) {
  std::atomic<int> version{0};
  TestOrigin origin([&](const OriginRequest&) {
    return OriginReply{TestOrigin::Reply(200, "OK", "v" + std::to_string(++version))};
  });
  const std::string url = origin.Url("/asset.png");
  Lookups lookups(cache_);

  EXPECT_EQ(lookups.Get(url).value(), "v1");
  EXPECT_EQ(lookups.Get(url).value(), "v1");
  EXPECT_EQ(origin.Requests(), 1);

  ASSERT_TRUE(cache_->InvalidateURL(url).has_value());
  EXPECT_EQ(lookups.Get(url).value(), "v2");
  EXPECT_EQ(origin.Requests(), 2);
  const auto entry = cleanEntries().Peek(assetHash(url));
  ASSERT_NE(entry, nullptr);
  // The recorded size is that of the whole file, stored head included, not of the two-byte body.
  EXPECT_EQ(entry->Size, static_cast<std::int64_t>(fs::file_size(path(assetHash(url)))));
}

TEST_F(MaintenanceTest, FileOfAKeyBeingFetchedIsLeftToTheFetch) {
  std::promise<void> requested;
  std::promise<void> release;
  auto released = release.get_future().share();
  TestOrigin origin([&](const OriginRequest&) {
    // A promise can be set once, so a second request would throw here; the test relies on there
    // being a single fetch.
    requested.set_value();
    released.wait();
    return OriginReply{TestOrigin::Reply(200, "OK", "fresh")};
  });
  const std::string url = origin.Url("/slow.png");
  const std::string key = assetHash(url);
  // The old file has no record, and the fetch marks its key dirty. Either class has a zero age
  // limit, so nothing but the check for a running fetch keeps it.
  writeFile(key, 1h, "stale bytes of an earlier fetch");

  Lookups lookups(cache_);
  auto pending = lookups.Start(url);
  ASSERT_EQ(requested.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(cacheJournal().IsDirty(key));

  // The origin is still blocked at this point, so a clean-up that waited for running fetches would
  // never return.
  ASSERT_TRUE(cache_->CleanUp().has_value());
  EXPECT_TRUE(fs::exists(path(key)));  // dirty and old, but its fetch is under way
  EXPECT_TRUE(cacheJournal().IsDirty(key));

  release.set_value();
  EXPECT_EQ(pending.get().value(), "fresh");
  const auto entry = cleanEntries().Peek(key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Size, static_cast<std::int64_t>(fs::file_size(path(key))));
  ASSERT_TRUE(cache_->CleanUp().has_value());
  EXPECT_TRUE(fs::exists(path(key)));
  EXPECT_EQ(lookups.Get(url).value(), "fresh");
  EXPECT_EQ(origin.Requests(), 1);
}

// Five lookups of each of 20 assets are started while every tenth step invalidates one asset and
// cleans up. For i = 0, 10, 20 the asset is 3, 13 and 3 again, so the purges keep hitting keys
// that may be in flight.
TEST_F(MaintenanceTest, PurgesBesideLiveTrafficServeRightBytesAndKeepEveryCleanFile) {
  TestOrigin origin([](const OriginRequest& r) {
    std::this_thread::sleep_for(2ms);
    return OriginReply{TestOrigin::Reply(200, "OK", "body of " + r.target)};
  });
  constexpr int kAssets = 20;
  constexpr int kRequests = 100;
  Lookups lookups(cache_);
  auto urlOf = [&](int i) { return origin.Url("/asset/" + std::to_string(i % kAssets)); };

  std::vector<std::future<core::Result<std::string>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(lookups.Start(urlOf(i)));
    if (i % 10 == 0) {
      ASSERT_TRUE(cache_->InvalidateURL(urlOf(i + 3)).has_value());
      ASSERT_TRUE(cache_->CleanUp().has_value());
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(*answer, "body of /asset/" + std::to_string(i % kAssets));
  }
  ASSERT_TRUE(cache_->CleanUp().has_value());

  // Every clean entry still has its file, byte for byte as recorded.
  for (const std::string& key : cache_->Keys()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(fs::exists(path(key)));
    EXPECT_EQ(cleanEntries().Peek(key)->Size, static_cast<std::int64_t>(fs::file_size(path(key))));
  }
  // And serving every asset once more needs no fetch for those entries.
  const int fetchesBefore = origin.Requests();
  // The clean keys are listed before the loop, since each asset fetched in it becomes clean as
  // well. With 18 clean keys, for example, the 20 lookups must cost two requests.
  const auto cleanKeys = cache_->Keys();
  for (int i = 0; i < kAssets; ++i) EXPECT_EQ(lookups.Get(urlOf(i)).value(), "body of /asset/" + std::to_string(i));
  EXPECT_EQ(origin.Requests() - fetchesBefore, kAssets - static_cast<int>(cleanKeys.size()));
}

}  // namespace
}  // namespace proxycache
