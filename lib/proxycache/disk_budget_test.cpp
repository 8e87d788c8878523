// The cache holding itself to its limits: evictions after the fetch that
// crossed one, the start-up sweep of orphaned files, and both beside
// fetches and clean-ups under way. A real cache directory, a real journal
// and a real origin on loopback, with limits small enough to cross.

#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/proxycache/proxycache.hpp"
#include "lib/proxycache/test_support.hpp"

namespace proxycache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace proxycache::testing;

// A body of about 1 KB that names its path.
std::string bodyOf(const std::string& target) { return std::string(1000, '.') + target; }

class DiskBudgetTest : public testing::CacheDirTest {
 protected:
  bool hasFile(const std::string& key) const { return fs::exists(path(key)); }
  bool isClean(const std::string& key) const { return cleanEntries().Peek(key) != nullptr; }
  bool isDirty(const std::string& key) const { return cacheJournal().IsDirty(key); }

  // The files named like cache keys and their sizes; a file deleted while
  // the directory is read counts as absent.
  std::map<std::string, std::int64_t> cacheFiles() const {
    std::map<std::string, std::int64_t> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      std::error_code gone;
      const auto size = fs::file_size(entry.path(), gone);
      if (isAssetHash(name) && !gone) files[name] = static_cast<std::int64_t>(size);
    }
    return files;
  }
  std::int64_t cacheFileBytes() const {
    std::int64_t total = 0;
    for (const auto& [name, size] : cacheFiles()) total += size;
    return total;
  }

  // Nothing left to evict, every file named like a key belongs to a clean
  // entry of its exact size, and every clean entry has its file.
  bool settled() const {
    if (cacheJournal().OverLimits()) return false;
    const auto files = cacheFiles();
    for (const auto& [name, size] : files) {
      const auto clean = cleanEntries().Peek(name);
      if (!clean || clean->Size != size) return false;
    }
    return files.size() == cleanEntries().Len();
  }
};

TEST_F(DiskBudgetTest, CrossingTheBudgetDeletesTheLeastRecentlyUsedFiles) {
  constexpr std::int64_t budget = 3300;  // three files of about 1,050 bytes fit, four do not
  open({.entries = 100, .bytes = budget});
  TestOrigin origin([](const OriginRequest& r) { return OriginReply{TestOrigin::Reply(200, "OK", bodyOf(r.target))}; });
  Lookups lookups(cache_);
  std::vector<std::string> urls, keys;
  for (int i = 0; i < 4; ++i) {
    urls.push_back(origin.Url("/asset/" + std::to_string(i)));
    keys.push_back(assetHash(urls.back()));
  }

  for (int i = 0; i < 3; ++i) ASSERT_EQ(lookups.Get(urls[i]).value(), bodyOf("/asset/" + std::to_string(i)));
  ASSERT_EQ(lookups.Get(urls[0]).value(), bodyOf("/asset/0"));  // a hit: 0 is now the most recently used
  EXPECT_EQ(origin.Requests(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hasFile(keys[i]));

  ASSERT_EQ(lookups.Get(urls[3]).value(), bodyOf("/asset/3"));
  // Forgotten once its file is gone and that is logged.
  ASSERT_TRUE(eventually([&] { return !hasFile(keys[1]) && !isDirty(keys[1]); }))
      << "the least recently used file stays";
  EXPECT_FALSE(isClean(keys[1]));
  EXPECT_FALSE(isDirty(keys[1]));
  for (int i : {0, 2, 3}) EXPECT_TRUE(hasFile(keys[i]) && isClean(keys[i])) << i;
  EXPECT_LE(cacheFileBytes(), budget);
  EXPECT_LE(cacheJournal().Size(), budget);
  // Recorded dirty before its file went.
  EXPECT_TRUE(journalText().ends_with("DIRTY " + keys[1] + "\n")) << journalText();
  auto removed = logEntry("removed file: " + keys[1]);
  EXPECT_EQ(field(removed, "severity"), "debug");
  EXPECT_EQ(field(removed, "lib"), "proxycache");

  // Asked again, the evicted asset is fetched again and pushes out the next one.
  ASSERT_EQ(lookups.Get(urls[1]).value(), bodyOf("/asset/1"));
  EXPECT_EQ(origin.Requests(), 5);
  ASSERT_TRUE(eventually([&] { return !hasFile(keys[2]); }));
  EXPECT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(cache_->Keys(), (std::vector<std::string>{keys[0], keys[3], keys[1]}));
}

TEST_F(DiskBudgetTest, EntriesPushedOutByTheEntryBoundLoseTheirFiles) {
  open({.entries = 2});
  TestOrigin origin([](const OriginRequest& r) { return OriginReply{TestOrigin::Reply(200, "OK", bodyOf(r.target))}; });
  std::vector<std::string> keys;
  {
    Lookups lookups(cache_);
    for (const char* name : {"/a", "/b", "/c"}) {
      ASSERT_EQ(lookups.Get(origin.Url(name)).value(), bodyOf(name));
      keys.push_back(assetHash(origin.Url(name)));
    }
  }
  // Neither clean nor dirty once its file is gone.
  ASSERT_TRUE(eventually([&] { return !hasFile(keys[0]) && !isClean(keys[0]) && !isDirty(keys[0]); }));
  EXPECT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(cache_->Keys(), (std::vector<std::string>{keys[1], keys[2]}));

  // What the journal says after a restart: fetch it again, never serve it.
  cache_.reset();
  open({.entries = 2});
  EXPECT_TRUE(isDirty(keys[0]));
  EXPECT_TRUE(isClean(keys[1]) && isClean(keys[2]));
}

// An origin whose answers for one path wait until the test lets them go.
class HeldOrigin {
 public:
  explicit HeldOrigin(std::string heldPath)
      : held_(std::move(heldPath)), origin_([this](const OriginRequest& r) {
          if (r.target == held_) {
            requested_.set_value();
            released_.wait();
          }
          return OriginReply{TestOrigin::Reply(200, "OK", bodyOf(r.target))};
        }) {}
  ~HeldOrigin() { Release(); }
  std::string Url(const std::string& path) const { return origin_.Url(path); }
  int Requests() const { return origin_.Requests(); }
  bool WaitForHeldRequest() { return requestedFuture_.wait_for(60s) == std::future_status::ready; }
  void Release() {
    if (!releasedOnce_.exchange(true)) release_.set_value();
  }

 private:
  std::string held_;
  std::promise<void> requested_;
  std::future<void> requestedFuture_ = requested_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> releasedOnce_{false};
  TestOrigin origin_;
};

TEST_F(DiskBudgetTest, AFileBeingFetchedIsLeftToItsFetch) {
  open({.entries = 1});
  HeldOrigin origin("/held");
  const std::string heldKey = assetHash(origin.Url("/held"));
  // A copy from an earlier run that the journal does not know any more.
  writeFile(heldKey, 1h, "stale bytes");
  const std::string earlyOrphan(64, '0'), lateOrphan(64, 'f');
  writeFile(earlyOrphan, 1h);
  writeFile(lateOrphan, 1h);

  Lookups lookups(cache_);
  auto held = lookups.Start(origin.Url("/held"));
  ASSERT_TRUE(origin.WaitForHeldRequest());

  // The sweep after start-up, and evictions of other keys beside the fetch.
  cache_->StartUpkeep();
  ASSERT_TRUE(eventually([&] { return !hasFile(earlyOrphan) && !hasFile(lateOrphan); }));
  EXPECT_TRUE(hasFile(heldKey));
  const std::string a = assetHash(origin.Url("/a"));
  ASSERT_EQ(lookups.Get(origin.Url("/a")).value(), bodyOf("/a"));
  ASSERT_EQ(lookups.Get(origin.Url("/b")).value(), bodyOf("/b"));
  ASSERT_TRUE(eventually([&] { return !hasFile(a); }));
  EXPECT_TRUE(hasFile(heldKey));
  EXPECT_TRUE(isDirty(heldKey));

  origin.Release();
  EXPECT_EQ(held.get().value(), bodyOf("/held"));
  EXPECT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(cache_->Keys(), std::vector<std::string>{heldKey});
  EXPECT_EQ(lookups.Get(origin.Url("/held")).value(), bodyOf("/held"));
  EXPECT_EQ(origin.Requests(), 3);
}

TEST_F(DiskBudgetTest, StartUpSweepDeletesOnlyFilesTheJournalDoesNotKnow) {
  ASSERT_TRUE(fs::create_directories(dir_));
  const std::string clean = assetHash("clean"), dirty = assetHash("dirty"), orphan = assetHash("orphan"),
                    pushedOut = assetHash("pushed out at replay"), subdir = assetHash("a directory");
  std::ofstream(path("journal")) << "CLEAN " << pushedOut << " 1 0\nCLEAN " << clean << " 1 0\nDIRTY " << dirty << "\n";
  for (const auto& name : {clean, dirty, orphan, pushedOut, std::string("notes.txt"), std::string("journal.tmp")}) {
    writeFile(name, 1h);
  }
  fs::create_directory(path(subdir));

  open({.entries = 1});
  cache_->StartUpkeep();
  ASSERT_TRUE(eventually([&] { return !hasFile(orphan) && !hasFile(pushedOut); }));
  for (const auto& name : {clean, dirty, std::string("notes.txt"), std::string("journal.tmp"), subdir}) {
    EXPECT_TRUE(hasFile(name)) << name;
  }
  EXPECT_TRUE(isClean(clean));
  EXPECT_TRUE(isDirty(dirty));
  cache_.reset();  // the sweep has ended
  EXPECT_EQ(field(logEntry("removed file: " + orphan), "severity"), "debug");
}

TEST_F(DiskBudgetTest, PurgesBesideEvictionsLoseNothing) {
  constexpr std::int64_t budget = 10 * 1050;
  constexpr int entries = 8;
  open({.entries = entries, .bytes = budget});
  TestOrigin origin([](const OriginRequest& r) {
    std::this_thread::sleep_for(1ms);
    return OriginReply{TestOrigin::Reply(200, "OK", bodyOf(r.target))};
  });
  constexpr int kAssets = 30;
  constexpr int kRequests = 200;
  Lookups lookups(cache_);
  auto urlOf = [&](int i) { return origin.Url("/asset/" + std::to_string(i % kAssets)); };
  cache_->StartUpkeep();

  std::vector<std::future<core::Result<std::string>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // Every third request goes back to an older asset.
    answers.push_back(lookups.Start(urlOf(i % 3 == 0 ? i / 3 : i)));
    if (i % 10 == 0) {
      ASSERT_TRUE(cache_->CleanUp().has_value());
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(*answer, bodyOf("/asset/" + std::to_string((i % 3 == 0 ? i / 3 : i) % kAssets)));
  }
  ASSERT_TRUE(cache_->CleanUp().has_value());

  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_LE(cacheFileBytes(), budget);
  EXPECT_LE(cleanEntries().Len(), static_cast<std::size_t>(entries));
  // Neither side took the other's deletions for failures.
  for (const auto& entry : testing::jsonLogEntries(logPath_)) {
    EXPECT_NE(field(entry, "severity"), "warn") << boost::json::serialize(entry);
  }
  // Every clean entry is served from its file, the rest fetched again.
  for (int i = 0; i < kAssets; ++i) {
    ASSERT_TRUE(eventually([&] { return settled(); }));
    const bool clean = isClean(assetHash(urlOf(i)));
    const int before = origin.Requests();
    EXPECT_EQ(lookups.Get(urlOf(i)).value(), bodyOf("/asset/" + std::to_string(i)));
    EXPECT_EQ(origin.Requests() - before, clean ? 0 : 1) << i;
  }
}

}  // namespace
}  // namespace proxycache
