// The proxy route and the asset check of /_healthcheck over the wire.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"
#include "lib/core/read_file.hpp"
#include "lib/proxycache/asset_hash.hpp"

namespace {

namespace fs = std::filesystem;

// The Cache-Control value expected when the origin sends none of its own.
const std::string kNoCache =
    "no-cache, no-store, no-transform, must-revalidate, private, max-age=0";

// Each test has a process and work directory of its own, so it begins without stored assets, apart
// from what the start-up probe fetches. Calling start() again restarts the proxy on the same
// directory and so on the same cache.
class ProxyRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InSandbox()) << "run through ctest: it needs the sandbox";
    ASSERT_TRUE(origin_.Reset());
    auto dir = e2e::MakeTempDir("proxy-route");
    ASSERT_TRUE(dir) << dir.error().Message();
    workdir_ = *dir;
    start();
  }

  void start() {
    // The old process has to end before a new one opens the same cache directory; destroying the
    // object stops it.
    proxy_.reset();
    auto started = e2e::ProxyProcess::Start({.args = {"-s=false"}, .workdir = workdir_});
    ASSERT_TRUE(started) << started.error().Message();
    proxy_ = std::move(*started);
  }

  // The destination URL of an origin path.
  static std::string asset(const std::string& path) { return e2e::OriginUrl() + path; }

  core::Result<e2e::FetchResponse> fetch(const std::string& destination, const std::string& method = "GET") {
    return e2e::Fetch({.url = proxy_->Url() + "/_proxy/" + destination, .method = method});
  }
  // A failed query is reported here, and the -1 cannot equal a real count, so the caller's
  // comparison fails as well.
  std::int64_t originRequests(const std::string& path) {
    auto n = origin_.Requests(path);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }
  fs::path cacheDir() const { return workdir_ / "proxycache"; }
  // The name is the hash of the destination as the request spells it, so the same string has to be
  // passed to fetch and to this method.
  fs::path cacheFile(const std::string& destination) const {
    return cacheDir() / proxycache::assetHash(destination);
  }

  e2e::Origin origin_;
  fs::path workdir_;
  std::unique_ptr<e2e::ProxyProcess> proxy_;
};

TEST_F(ProxyRouteTest, AMissIsStoredAndLaterServedFromDiskAlsoAfterARestart) {
  ASSERT_TRUE(origin_.Route("/e2e/a.txt", {{"body", "asset bytes"}, {"headers", {{"Content-Type", "text/plain"}}}}));
  const std::string dest = asset("/e2e/a.txt");
  // The first round is a miss and the second a hit. Both must look the same to the client, and
  // only the count of 1 below tells them apart.
  for (int i = 0; i < 2; ++i) {
    auto res = fetch(dest);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "asset bytes");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  }
  EXPECT_EQ(originRequests("/e2e/a.txt"), 1);
  const std::string key = proxycache::assetHash(dest);
  const std::string file = core::ReadFile(cacheFile(dest)).value();
  // The stored file is a whole HTTP/1.1 response: status line, fields, an empty line, then the
  // body.
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n")) << file;
  EXPECT_TRUE(file.ends_with("\r\n\r\nasset bytes")) << file;
  // The start-up probe's records for the test asset may come in between.
  const std::string journal = core::ReadFile(cacheDir() / "journal").value();
  const auto dirty = journal.find("DIRTY " + key + "\n");
  // The size in the record is that of the whole file with its head, not the 11 bytes of the body.
  const auto clean = journal.find("CLEAN " + key + " " + std::to_string(file.size()) + " ");
  EXPECT_NE(dirty, std::string::npos) << journal;
  EXPECT_NE(clean, std::string::npos) << journal;
  // This relies on the two checks before it: npos is the largest value, so a missing CLEAN record
  // would otherwise pass as one that comes later.
  EXPECT_LT(dirty, clean) << journal;

  // Only the directory carries over to the new process, so a count that stays at 1 shows that the
  // entry was found again on disk.
  start();
  auto afterRestart = fetch(dest);
  ASSERT_TRUE(afterRestart) << afterRestart.error().Message();
  EXPECT_EQ(afterRestart->body, "asset bytes");
  EXPECT_EQ(originRequests("/e2e/a.txt"), 1);
}

// Changes one byte in the middle of the file without changing its size.
void flipMiddleByte(std::string& bytes) { bytes[bytes.size() / 2] ^= 1; }

// Sizes on either side of the cache's two thresholds: held in memory (up to
// 2 MiB), sent from the file after a whole check (up to 16 MiB), checked
// while sent (beyond).
TEST_F(ProxyRouteTest, ADamagedFileIsFetchedAgainAndNeverServed) {
  // One byte past 16 MiB, 16777217. The sizes below take one from each class: 70000, 5242880 and
  // 16777221.
  constexpr std::size_t checkedWhileSent = (16 << 20) + 1;
  // Each harm changes the stored file behind the proxy's back. The functions return nothing
  // because the ASSERT macros inside them leave by a plain return.
  struct Harm {
    std::string name;
    std::function<void(const fs::path&)> apply;
  };
  // Each harm is followed by a fetch that stores the asset anew, so every one starts from an
  // intact file and their order does not matter.
  const std::vector<Harm> harms = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"rewritten",
       [](const fs::path& p) {
         std::string bytes = core::ReadFile(p).value();
         flipMiddleByte(bytes);
         // The temporary stream closes at the end of the statement, so the bytes are in the file
         // before the next request. The same holds for the other harms that write.
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"altered in place, modification time put back with touch -d",
       [](const fs::path& p) {
         // Taken before the write, which sets a new modification time.
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::string bytes = core::ReadFile(p).value();
         flipMiddleByte(bytes);
         // Opened without truncation, so the same file is overwritten from its start and never
         // changes its length.
         std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << bytes;
         // The nanoseconds are padded to nine digits because they stand behind a decimal point:
         // 5000 ns must read ".000005000", while ".5000" would be half a second.
         const std::string stamp = fmt::format("@{}.{:09}", before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
         ASSERT_EQ(std::system(fmt::format("touch -m -d '{}' '{}'", stamp, p.string()).c_str()), 0);
         struct stat after {};
         ASSERT_EQ(::stat(p.c_str(), &after), 0);
         // Makes sure the disguise worked: with size and modification time equal, neither can give
         // the damage away. The change time still moves, as touch cannot set it.
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       }},
      {"replaced by another file",
       [](const fs::path& p) {
         std::string bytes = core::ReadFile(p).value();
         flipMiddleByte(bytes);
         // Written beside the target, so the rename stays on one file system and puts a different
         // file under the old name in one step.
         std::ofstream(p.string() + ".new", std::ios::binary) << bytes;
         fs::rename(p.string() + ".new", p);
       }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const std::size_t size : {std::size_t{70000}, std::size_t{5} << 20, checkedWhileSent + 4}) {
    SCOPED_TRACE(size);
    const std::string path = fmt::format("/e2e/damaged-{}.bin", size);
    ASSERT_TRUE(origin_.Route(path, {{"size", size}}));
    const std::string dest = asset(path);
    auto first = fetch(dest);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_EQ(first->body.size(), size);
    // The number of origin requests expected so far: 1 for the first fetch and one more for each
    // harm, so 6 after the fifth.
    std::int64_t fetches = 1;
    for (const auto& harm : harms) {
      SCOPED_TRACE(harm.name);
      // Hits that follow a moment after the store: the proxy may serve them
      // from a verified copy in memory, which the harm must end as well.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (int hit = 0; hit < 2; ++hit) {
        auto served = fetch(dest);
        ASSERT_TRUE(served) << served.error().Message();
        ASSERT_TRUE(served->body == first->body);
      }
      // Shows that both hits came from the cache, so the harm below strikes a copy that is really
      // in use.
      ASSERT_EQ(originRequests(path), fetches);
      harm.apply(cacheFile(dest));
      auto again = fetch(dest);
      if (!again) {
        // Cut short: only a copy checked while it is sent may end so, and
        // the next request fetches it again.
        EXPECT_GE(size, checkedWhileSent) << again.error().Message();
        again = fetch(dest);
      }
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->status, 200);
      EXPECT_TRUE(again->body == first->body);
      // Goes up by exactly one even when the first try was cut short, since that try was answered
      // from the damaged copy alone.
      EXPECT_EQ(originRequests(path), ++fetches);
    }
  }
}

TEST_F(ProxyRouteTest, TenConcurrentRequestsShareOneFetch) {
  // The delayed head keeps the first fetch open while the other requests arrive. An instant answer
  // could be stored before they come, and they would be plain hits.
  ASSERT_TRUE(origin_.Route("/e2e/burst.bin", {{"size", 4096}, {"delay_head", 1}}));
  // A failure is shared in the same way: ten clients get 500 for the origin's 503, and the origin
  // sees one request, so none of them tries again.
  ASSERT_TRUE(origin_.Route("/e2e/down.bin", {{"status", 503}, {"delay_head", 1}}));
  for (const auto& [path, status] : {std::pair<std::string, long>{"/e2e/burst.bin", 200}, {"/e2e/down.bin", 500}}) {
    SCOPED_TRACE(path);
    std::vector<std::future<core::Result<e2e::FetchResponse>>> answers;
    for (int i = 0; i < 10; ++i) {
      // The async policy gives every request a thread at once, where the default could put it off
      // until get() and run them one by one. The path goes in as a copy, which also avoids
      // capturing a structured binding.
      answers.push_back(std::async(std::launch::async, [&, p = path] { return fetch(asset(p)); }));
    }
    std::string firstBody;
    for (auto& answer : answers) {
      auto res = answer.get();
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, status);
      if (firstBody.empty()) firstBody = res->body;
      EXPECT_EQ(res->body, firstBody);
    }
    EXPECT_EQ(originRequests(path), 1);
  }
}

TEST_F(ProxyRouteTest, KeptFieldsReachTheClient) {
  // A list of pairs and not an object, because Link has to occur twice. The checks below expect
  // the cookie and transport security fields to be dropped, the first Link alone to be kept, and
  // the origin's Cache-Control to stand in place of the default.
  boost::json::array headers = {
      boost::json::array{"Set-Cookie", "a=1"}, boost::json::array{"Strict-Transport-Security", "max-age=1"},
      boost::json::array{"Link", "<first>"},   boost::json::array{"Link", "<second>"},
      boost::json::array{"Cache-Control", "max-age=60"}, boost::json::array{"X-Kept", "yes"}};
  ASSERT_TRUE(origin_.Route("/e2e/fields.txt", {{"body", "f"}, {"headers", headers}}));
  ASSERT_TRUE(origin_.Route("/e2e/bare.txt", {{"body", "b"}}));
  for (int i = 0; i < 2; ++i) {  // a fetch, then a hit
    auto res = fetch(asset("/e2e/fields.txt"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_FALSE(res->Header("Set-Cookie"));
    EXPECT_FALSE(res->Header("Strict-Transport-Security"));
    EXPECT_EQ(res->Headers("Link"), std::vector<std::string>{"<first>"});
    EXPECT_EQ(res->Headers("Cache-Control"), std::vector<std::string>{"max-age=60"});
    EXPECT_EQ(res->Header("X-Kept"), "yes");
    // The route does not set this field; the proxy is expected to add it, on the hit as well as on
    // the miss.
    EXPECT_EQ(res->Header("Pragma"), "no-cache");
  }
  auto bare = fetch(asset("/e2e/bare.txt"));
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->Header("Cache-Control"), kNoCache);
}

TEST_F(ProxyRouteTest, GzipIsStoredDecodedAndServedPlain) {
  const std::string text(20000, 'z');
  ASSERT_TRUE(origin_.Route("/e2e/zipped.txt", {{"body", text}, {"gzip", true}}));
  const std::string dest = asset("/e2e/zipped.txt");
  for (int i = 0; i < 2; ++i) {
    auto res = fetch(dest);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, text);
    EXPECT_FALSE(res->Header("Content-Encoding"));
  }
  const std::string file = core::ReadFile(cacheFile(dest)).value();
  EXPECT_EQ(file.find("Content-Encoding"), std::string::npos);
  // The length of the compressed body would not fit the 20000 decoded bytes, so no length is
  // stored at all.
  EXPECT_EQ(file.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\r\n\r\n" + text));
  EXPECT_EQ(originRequests("/e2e/zipped.txt"), 1);
}

TEST_F(ProxyRouteTest, TheProxyRequestsOwnQueryIsNotPartOfTheDestination) {
  ASSERT_TRUE(origin_.Route("/e2e/q.txt", {{"body", "q"}}));
  // The query follows the destination in the proxy's URL. One origin request for both values shows
  // that they lead to the same cache entry.
  for (const std::string query : {"?x=1", "?x=2"}) {
    auto res = e2e::Fetch({.url = proxy_->Url() + "/_proxy/" + asset("/e2e/q.txt") + query});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "q");
  }
  EXPECT_EQ(originRequests("/e2e/q.txt"), 1);
}

TEST_F(ProxyRouteTest, HeadIsServedLikeGetWithoutTheBody) {
  ASSERT_TRUE(origin_.Route("/e2e/head.txt", {{"body", "twelve bytes"}}));
  auto res = fetch(asset("/e2e/head.txt"), "HEAD");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  // The length is that of the body a GET would return; "twelve bytes" has twelve characters.
  EXPECT_EQ(res->Header("Content-Length"), "12");
  EXPECT_TRUE(res->body.empty());
}

TEST_F(ProxyRouteTest, Screening) {
  ASSERT_TRUE(origin_.Route("/e2e/s.txt", {{"body", "s"}}));
  struct Case {
    std::string destination;
    long status;
  };
  // The host is compared without regard to case, but must otherwise match exactly: the parent
  // domain and even the default port 443 are refused. "%25zz" decodes once to "%zz", which is not
  // a valid escape, hence 400 and not 403. The gopher case has a permitted host and fails later,
  // with 500.
  const std::vector<Case> cases = {
      {"https://ASSETS.QUILLMERE.EXAMPLE/e2e/s.txt", 200},
      {"https://quillmere.example/e2e/s.txt", 403},
      {"https://assets.quillmere.example:443/e2e/s.txt", 403},
      {"assets.quillmere.example/e2e/s.txt", 403},
      {"https://evil.example/e2e/s.txt", 403},
      {"https://assets.quillmere.%25zzexample/e2e/s.txt", 400},
      {"gopher://assets.quillmere.example/e2e/s.txt", 500},
      // Past the screening, but not a URL the client fetches: every attempt fails.
      {"//assets.quillmere.example/e2e/s.txt", 500},
      {"https://user@assets.quillmere.example/e2e/s.txt", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto res = fetch(c.destination);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(res->body.empty());
    }
  }
  auto post = e2e::Fetch({.url = proxy_->Url() + "/_proxy/" + asset("/e2e/s.txt"), .method = "POST"});
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ(post->status, 405);
}

TEST_F(ProxyRouteTest, HealthCheckFetchesTheTestAssetThroughTheCache) {
  // The start-up probe may still be storing the test asset; after one
  // check it is on disk, and later checks are served from there.
  const std::string testAsset = asset("/healthcheck.png");
  auto first = e2e::Get(proxy_->Url() + "/_healthcheck");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body.empty());
  ASSERT_TRUE(fs::exists(cacheFile(testAsset)));
  // A baseline and not a fixed number, because the start-up probe and the first check may both
  // have asked the origin.
  const auto before = originRequests("/healthcheck.png");
  auto ok = e2e::Get(proxy_->Url() + "/_healthcheck");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(originRequests("/healthcheck.png"), before);

  // Gone from disk and from the origin: the check fails.
  ASSERT_TRUE(origin_.Route("/healthcheck.png", {{"status", 404}}));
  // Both steps are needed: with the file in place the check would pass from the cache, and with
  // the origin intact it would simply fetch the asset again.
  fs::remove(cacheFile(testAsset));
  auto failed = e2e::Get(proxy_->Url() + "/_healthcheck");
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(failed->body.empty());
}

}  // namespace
