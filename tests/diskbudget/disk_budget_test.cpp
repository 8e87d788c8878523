// The disk budget as a player's machine sees it: assets fetched one after
// another fill the cache past its budget, and the proxy deletes the least
// recently used files by itself, with and without purges beside it; files
// that no journal record knows are deleted after start-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"
#include "lib/proxycache/asset_hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Twenty assets of a sixteenth of the budget each: a quarter more than it
// holds. The sanitizer build's budget is small (CMakePresets.json), so the
// test moves 320 MiB there; with the default budget it moves 2.5 GiB.
const std::int64_t kAssetBytes = config::CACHE_BYTES / 16;
constexpr int kAssets = 20;
constexpr std::int64_t kRepeatedBlock = 64 << 10;  // as the origin's "repeat" makes them

// Polls `done` until it holds, for at most `bound`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The files of a cache directory and their sizes; a file deleted while the
// directory is read counts as absent.
std::map<std::string, std::int64_t> filesOf(const fs::path& dir) {
  std::map<std::string, std::int64_t> files;
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator(dir, failed)) {
    std::error_code gone;
    const auto size = fs::file_size(entry.path(), gone);
    if (!gone) files[entry.path().filename().string()] = static_cast<std::int64_t>(size);
  }
  return files;
}

std::int64_t bytesOf(const std::map<std::string, std::int64_t>& files) {
  std::int64_t total = 0;
  for (const auto& [name, size] : files) total += size;
  return total;
}

class DiskBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InSandbox()) << "run through ctest: it needs the sandbox";
    ASSERT_TRUE(origin_.Reset());
    auto dir = e2e::MakeTempDir("disk-budget");
    ASSERT_TRUE(dir) << dir.error().Message();
    workdir_ = *dir;
  }

  void start() {
    auto started = e2e::ProxyProcess::Start({.args = {"-s=false"}, .workdir = workdir_});
    ASSERT_TRUE(started) << started.error().Message();
    proxy_ = std::move(*started);
  }

  fs::path cacheDir() const { return workdir_ / "proxycache"; }
  static std::string pathOf(int i) { return "/budget/" + std::to_string(i) + ".bin"; }
  // Over plain HTTP from the origin.
  static std::string destinationOf(int i) { return "http://assets.quillmere.example" + pathOf(i); }

  core::Result<e2e::FetchResponse> viaProxy(const std::string& destination) {
    return e2e::Fetch({.url = proxy_->Url() + "/_proxy/" + destination, .timeout = 600s});
  }
  std::int64_t originRequests(const std::string& path) {
    auto n = origin_.Requests(path);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }

  // Routes the assets; returns the 64 KiB block each body repeats.
  std::vector<std::string> routeAssets() {
    std::vector<std::string> blocks;
    for (int i = 0; i < kAssets; ++i) {
      EXPECT_TRUE(origin_.Route(pathOf(i), {{"size", kAssetBytes}, {"seed", i}, {"repeat", true}}));
      const std::string blockPath = "/block/" + std::to_string(i);
      EXPECT_TRUE(origin_.Route(blockPath, {{"size", kRepeatedBlock}, {"seed", i}}));
      auto block = e2e::Get("http://assets.quillmere.example" + blockPath);
      EXPECT_TRUE(block && block->status == 200 && block->body.size() == kRepeatedBlock);
      blocks.push_back(block ? block->body : "");
    }
    return blocks;
  }

  // Asks for asset i through the proxy; whether it came whole and right.
  ::testing::AssertionResult servedRight(int i, const std::string& block) {
    auto res = viaProxy(destinationOf(i));
    if (!res) return ::testing::AssertionFailure() << i << ": " << res.error().Message();
    if (res->status != 200) return ::testing::AssertionFailure() << i << ": status " << res->status;
    if (static_cast<std::int64_t>(res->body.size()) != kAssetBytes) {
      return ::testing::AssertionFailure() << i << ": " << res->body.size() << " bytes";
    }
    const std::string_view body = res->body;
    for (std::size_t at = 0; at < body.size(); at += kRepeatedBlock) {
      if (body.substr(at, kRepeatedBlock) != std::string_view(block).substr(0, body.size() - at)) {
        return ::testing::AssertionFailure() << i << ": wrong bytes at " << at;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The keys the cache lists as clean.
  std::vector<std::string> listedKeys() {
    auto res = e2e::Fetch({.url = proxy_->Url() + "/rpc/WebServerAPI/GetCachedFileHashes",
                           .method = "POST",
                           .headers = {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(res && res->status == 200);
    std::vector<std::string> keys;
    if (!res) return keys;
    const boost::json::value parsed = boost::json::parse(res->body);
    for (const auto& v : parsed.at("sha256Hashes").as_array()) keys.emplace_back(v.as_string());
    return keys;
  }
  // The names among `files` that are cache files.
  static std::set<std::string> assetFiles(const std::map<std::string, std::int64_t>& files) {
    std::set<std::string> names;
    for (const auto& [name, size] : files) {
      if (proxycache::isAssetHash(name)) names.insert(name);
    }
    return names;
  }

  e2e::Origin origin_;
  fs::path workdir_;
  std::unique_ptr<e2e::ProxyProcess> proxy_;
};

// The whole scenario in one process, so that the assets pass only once: first
// alone, then with purges beside the automatic deletion.
TEST_F(DiskBudgetTest, TheLeastRecentlyUsedGoSoonAfterTheBudgetIsCrossed) {
  const std::vector<std::string> blocks = routeAssets();
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kAssets));
  ASSERT_NO_FATAL_FAILURE(start());

  std::atomic<bool> purging{false}, done{false};
  std::atomic<int> purges{0}, purgeFailures{0};
  std::thread admin([&] {
    // Bounded by the test's end and by count.
    for (int round = 0; !done && round < 100'000; ++round) {
      if (!purging) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto purged = e2e::Fetch({.url = proxy_->Url() + "/rpc/WebServerAPI/PurgeInvalidCachedFiles",
                                .method = "POST",
                                .headers = {{"Content-Type", "application/json"}}});
      ++purges;
      if (!purged || purged->status != 200) ++purgeFailures;
      std::this_thread::sleep_for(50ms);
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& admin;
    ~Stop() {
      done = true;
      admin.join();
    }
  } stopAdmin{done, admin};

  for (int i = 0; i < kAssets; ++i) ASSERT_TRUE(servedRight(i, blocks[i]));
  const std::int64_t fileBytes = filesOf(cacheDir())[proxycache::assetHash(destinationOf(kAssets - 1))];
  ASSERT_GT(fileBytes, kAssetBytes);
  const int kept = static_cast<int>(config::CACHE_BYTES / fileBytes);
  ASSERT_LT(kept, kAssets) << "the assets must cross the budget";

  // Within seconds the files fit the budget: the most recent ones are kept.
  ASSERT_TRUE(eventually([&] {
    const auto files = filesOf(cacheDir());
    return bytesOf(files) <= config::CACHE_BYTES && !files.contains(proxycache::assetHash(destinationOf(0)));
  })) << bytesOf(filesOf(cacheDir())) << " bytes in the cache directory";
  for (int i = 0; i < kAssets; ++i) {
    EXPECT_EQ(filesOf(cacheDir()).contains(proxycache::assetHash(destinationOf(i))), i >= kAssets - kept) << i;
  }
  // Served as hits, in order of age: each becomes the most recently used.
  for (int i = kAssets - kept; i < kAssets; ++i) {
    EXPECT_TRUE(servedRight(i, blocks[i]));
    EXPECT_EQ(originRequests(pathOf(i)), 1) << i;
  }

  // The oldest, asked for again, are fetched again, with purges beside the
  // evictions they cause; each time the least recently used goes.
  purging = true;
  for (int i = 0; i < kAssets - kept; ++i) {
    EXPECT_TRUE(servedRight(i, blocks[i]));
    EXPECT_EQ(originRequests(pathOf(i)), 2) << i;
  }
  purging = false;
  ASSERT_TRUE(eventually([&] { return purges > 0; }));
  EXPECT_EQ(purgeFailures, 0);

  // A purge makes every clean entry it looks at the most recently used, so
  // which ones stay is the purges' doing now; but the budget holds, no more
  // than needed went, and every entry the cache lists is a hit with its file.
  ASSERT_TRUE(eventually([&] {
    const auto files = filesOf(cacheDir());
    return bytesOf(files) <= config::CACHE_BYTES && assetFiles(files).size() == static_cast<std::size_t>(kept);
  })) << bytesOf(filesOf(cacheDir())) << " bytes in the cache directory";
  const auto listed = listedKeys();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), assetFiles(filesOf(cacheDir())));
  // HEAD verifies the copy as GET does; the bytes of hits were seen above.
  for (int i = 0; i < kAssets; ++i) {
    if (std::ranges::count(listed, proxycache::assetHash(destinationOf(i))) == 0) continue;
    const std::int64_t before = originRequests(pathOf(i));
    auto head = e2e::Fetch({.url = proxy_->Url() + "/_proxy/" + destinationOf(i), .method = "HEAD", .timeout = 600s});
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->status, 200) << i;
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(kAssetBytes)) << i;
    EXPECT_EQ(originRequests(pathOf(i)), before) << i;
  }
}

TEST_F(DiskBudgetTest, FilesTheJournalDoesNotKnowAreDeletedAfterStartUp) {
  constexpr int kOrphans = 20'000;
  ASSERT_TRUE(fs::create_directories(cacheDir()));
  std::vector<std::string> orphans;
  for (int i = 0; i < kOrphans; ++i) {
    orphans.push_back(proxycache::assetHash("orphan " + std::to_string(i)));
    std::ofstream(cacheDir() / orphans.back()) << "left by a crash";
  }
  std::ofstream(cacheDir() / "notes.txt") << "not a cache file";
  // An asset asked for right after start whose file is among the orphans:
  // its fetch makes the key dirty, and from then on the file is its own.
  const std::string live = "/budget/live.bin";
  ASSERT_TRUE(origin_.Route(live, {{"size", 100000}, {"delay_head", 1}}));
  const std::string liveDestination = "http://assets.quillmere.example" + live;
  std::ofstream(cacheDir() / proxycache::assetHash(liveDestination)) << "an old copy";

  ASSERT_NO_FATAL_FAILURE(start());
  // Ready without waiting for the sweep; how far it had come is shown, not
  // judged: it depends on the machine.
  auto ready = e2e::Get(proxy_->Url() + "/_healthcheck");
  const auto leftAtReadiness = assetFiles(filesOf(cacheDir())).size();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  RecordProperty("orphan_files_left_when_ready", std::to_string(leftAtReadiness));
  auto live1 = viaProxy(liveDestination);
  ASSERT_TRUE(live1);
  EXPECT_EQ(live1->status, 200);

  ASSERT_TRUE(eventually([&] {
    const auto files = filesOf(cacheDir());
    for (const auto& name : orphans) {
      if (files.contains(name)) return false;
    }
    return true;
  })) << filesOf(cacheDir()).size() << " files left";
  EXPECT_TRUE(fs::exists(cacheDir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(cacheDir() / proxycache::assetHash(liveDestination)));
  auto live2 = viaProxy(liveDestination);
  ASSERT_TRUE(live2);
  EXPECT_EQ(live2->body, live1->body);
  EXPECT_EQ(originRequests(live), 1);
}

}  // namespace
