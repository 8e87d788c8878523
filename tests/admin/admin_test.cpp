// The administration interface of the running binary, over the wire.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"
#include "lib/core/read_file.hpp"

namespace admin_test {
namespace {

namespace fs = std::filesystem;

// The cache key of a URL text: SHA-256 as 64 lower-case hex digits.
std::string keyOf(const std::string& url) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Computed here rather than taken from the server, so the tests check the key format from
  // outside.
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The high four bits come first: the byte 0xa3 becomes "a3".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string assetUrl(const std::string& path) { return e2e::OriginUrl() + path; }

// Owns one running proxy process and the ways to talk to it. A constructor cannot use the fatal
// assertions, so a failed start is recorded as a test failure and leaves proxy_ null; callers must
// check Ok() before using the other methods, which dereference it.
class ProxyFixture {
 public:
  ProxyFixture() {
    auto started = e2e::ProxyProcess::Start({});
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (started) proxy_ = std::move(*started);
  }
  bool Ok() const { return proxy_ != nullptr; }
  std::string Url() const { return proxy_->Url(); }
  fs::path CacheDir() const { return proxy_->WorkDir() / "proxycache"; }

  // With the defaults this is a well-formed call, so a test changes just the part it is about. An
  // empty optional adds no Content-Type of its own, while an empty text adds the field with an
  // empty value.
  core::Result<e2e::FetchResponse> Rpc(const std::string& operation, const std::string& body = "",
                                       std::optional<std::string> contentType = "application/json",
                                       std::string method = "POST") const {
    e2e::HeaderList headers;
    if (contentType) headers.emplace_back("Content-Type", *contentType);
    return e2e::Fetch({.url = proxy_->Url() + "/rpc/WebServerAPI/" + operation,
                       .method = std::move(method),
                       .headers = std::move(headers),
                       .body = body});
  }
  // Takes the path as given, query included, and adds no headers, for requests that do not fit the
  // operation scheme.
  core::Result<e2e::FetchResponse> Raw(const std::string& method, const std::string& path,
                                       e2e::HeaderList headers, const std::string& body = "") const {
    return e2e::Fetch({.url = proxy_->Url() + path, .method = method, .headers = std::move(headers), .body = body});
  }
  // The asset's full URL follows the prefix unescaped.
  core::Result<e2e::FetchResponse> Proxy(const std::string& url) const {
    return e2e::Get(proxy_->Url() + "/_proxy/" + url);
  }
  std::string Stderr() const { return proxy_->Stderr(); }

 private:
  std::unique_ptr<e2e::ProxyProcess> proxy_;
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because the fatal assertion then ends SetUp before the origin is touched.
    ASSERT_TRUE(e2e::InSandbox()) << "run through ctest: it needs the sandbox";
    ASSERT_TRUE(origin_.Reset());
  }
  e2e::Origin origin_;
};

// Protocol cases share one process: none of them changes the cache.
class ProtocolTest : public AdminTest {
 protected:
  // Started once, before the first test of the suite, and stopped after the last. If the start
  // fails, the Ok() check in SetUp fails each test instead of letting it use a null process.
  static void SetUpTestSuite() { proxy_ = new ProxyFixture(); }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    AdminTest::SetUp();
    ASSERT_TRUE(proxy_->Ok());
  }
  static ProxyFixture* proxy_;
};
ProxyFixture* ProtocolTest::proxy_ = nullptr;

TEST_F(ProtocolTest, GetIsAnsweredWithTheExactErrorBody) {
  // The second path names no operation and still gets 405 rather than 404, so the method is judged
  // before the route.
  for (const char* path : {"/rpc/WebServerAPI/GetCachedFileHashes", "/rpc/anything/else"}) {
    SCOPED_TRACE(path);
    auto res = proxy_->Raw("GET", path, {});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
    EXPECT_EQ(res->body,
              R"j({"error":"WebrpcBadMethod","code":-3,"msg":"bad method","cause":"unsupported method \"GET\" (only POST is allowed)","status":405})j");
  }
}

TEST_F(ProtocolTest, OtherMethodsAreBadMethods) {
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    auto res = proxy_->Rpc("GetCachedFileHashes", "", "application/json", method);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 405);
    // Only the start of the cause is compared, up to and including the method's name.
    EXPECT_NE(res->body.find(std::string(R"("cause":"unsupported method \")") + method), std::string::npos)
        << res->body;
  }
}

TEST_F(ProtocolTest, PathsThatNameNoOperationAreBadRoutes) {
  // The paths differ from a real operation by letter case, by a trailing slash, by the service
  // name, and by having nothing after the prefix. Method and content type are right, so the route
  // alone can be refused.
  for (const std::string path : {"/rpc/WebServerAPI/getCachedFileHashes", "/rpc/WebServerAPI/GetCachedFileHashes/",
                                 "/rpc/OtherAPI/GetCachedFileHashes", "/rpc/"}) {
    SCOPED_TRACE(path);
    auto res = proxy_->Raw("POST", path, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
    EXPECT_EQ(res->body, R"({"error":"WebrpcBadRoute","code":-2,"msg":"bad route","cause":"no handler for path \")" +
                             path + R"(\"","status":404})");
  }
  // The query takes no part in matching the route, so this call succeeds.
  auto withQuery = proxy_->Raw("POST", "/rpc/WebServerAPI/GetCachedFileHashes?x=1", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->status, 200);
}

// The media type is compared without regard to case, parameters or a space before the semicolon.
// "application/jsonp" begins with the accepted type and must be refused, so a prefix match is not
// enough. The cause quotes the field whole, parameters included.
TEST_F(ProtocolTest, ContentTypeGate) {
  const struct {
    std::optional<std::string> contentType;
    long status;
    std::string cause;
  } cases[] = {
      {"application/json", 200, ""},
      {"APPLICATION/JSON; charset=UTF-8", 200, ""},
      {"application/json ; charset=utf-8", 200, ""},
      {"application/jsonp", 400, R"(unexpected Content-Type: \"application/jsonp\")"},
      {"text/plain; charset=utf-8", 400, R"(unexpected Content-Type: \"text/plain; charset=utf-8\")"},
      // curl always names a type for a POST body; an empty field is the
      // nearest it sends to none, and the gate reads both as the empty text.
      {"", 400, R"(unexpected Content-Type: \"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(none)"));
    auto res = proxy_->Rpc("GetCachedFileHashes", "", c.contentType);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
    if (c.status == 400) {
      EXPECT_EQ(res->body, R"({"error":"WebrpcBadRequest","code":-4,"msg":"bad request","cause":")" + c.cause +
                               R"(","status":400})");
    }
  }
}

// Accepted are a field name in other letter case, surrounding white space, a missing or null list,
// a null body and an unknown field. Refused are an empty body, text that is not JSON, a second
// value after the first, a list or element of the wrong type, and an array at the top. The two
// operations without arguments answer 200 even to "not json".
TEST_F(ProtocolTest, RequestBodiesAreDecodedStrictly) {
  // Hashes that name no entry: marking them dirty changes nothing served.
  const struct {
    const char* operation;
    std::string body;
    long status;
  } cases[] = {
      {"InvalidateCachedFilesByHash", R"({"sha256Hashes":["nothing-1"]})", 200},
      {"InvalidateCachedFilesByHash", " \n{\"SHA256HASHES\":[\"nothing-2\"]}\t", 200},
      {"InvalidateCachedFilesByHash", "{}", 200},
      {"InvalidateCachedFilesByHash", "null", 200},
      {"InvalidateCachedFilesByHash", R"({"sha256Hashes":null})", 200},
      {"InvalidateCachedFilesByURL", R"({"other":1})", 200},
      {"InvalidateCachedFilesByURL", "", 400},
      {"InvalidateCachedFilesByURL", "not json", 400},
      {"InvalidateCachedFilesByURL", R"({"uris":[]} {})", 400},
      {"InvalidateCachedFilesByURL", R"({"uris":"x"})", 400},
      {"InvalidateCachedFilesByURL", R"({"uris":[1]})", 400},
      {"InvalidateCachedFilesByURL", R"(["x"])", 400},
      {"GetCachedFileHashes", "not json", 200},
      {"PurgeInvalidCachedFiles", "not json", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.body);
    auto res = proxy_->Rpc(c.operation, c.body);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 400) {
      // What follows the colon is the decoder's own wording, so only the fixed beginning is
      // compared.
      EXPECT_TRUE(res->body.starts_with(
          R"({"error":"WebrpcBadRequest","code":-4,"msg":"bad request","cause":"failed to unmarshal request data: )"))
          << res->body;
    } else if (std::string_view(c.operation).starts_with("Invalidate")) {
      // The listing answers with keys instead of an ok flag, so the exact body is checked for the
      // invalidations only.
      EXPECT_EQ(res->body, R"({"ok":true})");
    }
  }
}

// Cases that change the cache get a process of their own.
class CacheAdminTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    proxy_ = std::make_unique<ProxyFixture>();
    // Has to come before the health check, since Url() dereferences the process.
    ASSERT_TRUE(proxy_->Ok());
    // The readiness probe fetches the test asset through the cache; let it finish.
    ASSERT_TRUE(e2e::WaitForStatus(proxy_->Url() + "/_healthcheck", 200));
  }
  // Returns the keys in the server's order, which the tests on recent use depend on. A request
  // that gets no response fails the test and gives an empty list, as a function with a return
  // value cannot use the fatal assertions.
  std::vector<std::string> listedKeys() {
    auto res = proxy_->Rpc("GetCachedFileHashes");
    EXPECT_TRUE(res && res->status == 200);
    std::vector<std::string> keys;
    if (!res) return keys;
    const boost::json::value parsed = boost::json::parse(res->body);
    for (const auto& v : parsed.at("sha256Hashes").as_array()) {
      keys.emplace_back(v.as_string());
    }
    return keys;
  }
  // Fetches through the cache, so it counts as a use of the entry. The body is returned even when
  // the status is not 200, after the failure is recorded.
  std::string fetchBody(const std::string& url) {
    auto res = proxy_->Proxy(url);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << url;
    return res->body;
  }
  std::unique_ptr<ProxyFixture> proxy_;
};

TEST_F(CacheAdminTest, InvalidationByURLAndByHashFetchesAgain) {
  const std::string path = "/admin/versioned.txt";
  // The origin answers v1, v2 and v3 in turn, so the body tells which fetch produced it.
  boost::json::array versions;
  for (int i = 1; i <= 3; ++i) versions.push_back(boost::json::object{{"body", "v" + std::to_string(i)}});
  ASSERT_TRUE(origin_.RouteSequence(path, versions));
  const std::string url = assetUrl(path);

  EXPECT_EQ(fetchBody(url), "v1");
  // The second v1 comes from the cache, which the request count of 1 confirms; a second fetch
  // would have brought v2.
  EXPECT_EQ(fetchBody(url), "v1");
  EXPECT_EQ(origin_.Requests(path).value(), 1);

  // The spaces and the JSON escape \n around the URL must be trimmed, or a different key would be
  // invalidated and v1 served again.
  auto byURL = proxy_->Rpc("InvalidateCachedFilesByURL", R"({"uris":["  )" + url + R"(\n"]})");
  ASSERT_TRUE(byURL);
  EXPECT_EQ(byURL->body, R"({"ok":true})");
  EXPECT_EQ(fetchBody(url), "v2");
  EXPECT_EQ(origin_.Requests(path).value(), 2);

  auto byHash = proxy_->Rpc("InvalidateCachedFilesByHash", R"({"sha256Hashes":[")" + keyOf(url) + R"("]})");
  ASSERT_TRUE(byHash);
  EXPECT_EQ(byHash->body, R"({"ok":true})");
  // The entry must leave the listing at the invalidation, not just at the next fetch. Its key is
  // counted instead of comparing whole lists, because the readiness probe's asset may be listed
  // too.
  auto listed = listedKeys();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), keyOf(url)), 0);
  EXPECT_EQ(fetchBody(url), "v3");
  EXPECT_EQ(origin_.Requests(path).value(), 3);
  listed = listedKeys();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), keyOf(url)), 1);
}

TEST_F(CacheAdminTest, ListingIsLeastRecentlyUsedFirst) {
  ASSERT_TRUE(origin_.Route("/admin/first.txt", {{"body", "first"}}));
  ASSERT_TRUE(origin_.Route("/admin/second.txt", {{"body", "second"}}));
  const std::string first = assetUrl("/admin/first.txt"), second = assetUrl("/admin/second.txt");
  // Fetched in this order, the first asset is the least recently used and must be listed first.
  fetchBody(first);
  fetchBody(second);
  // The order of these two among the listed keys (the readiness probe's
  // test asset may be used at any moment, so it is left out).
  auto orderOfTheTwo = [&] {
    std::vector<std::string> order;
    for (const auto& key : listedKeys()) {
      if (key == keyOf(first) || key == keyOf(second)) order.push_back(key);
    }
    return order;
  };
  EXPECT_EQ(orderOfTheTwo(), (std::vector<std::string>{keyOf(first), keyOf(second)}));
  EXPECT_EQ(orderOfTheTwo(), (std::vector<std::string>{keyOf(first), keyOf(second)}));  // listing is no use
  fetchBody(first);  // a hit is a use
  EXPECT_EQ(orderOfTheTwo(), (std::vector<std::string>{keyOf(second), keyOf(first)}));
}

TEST_F(CacheAdminTest, PurgeRemovesDirtyAndOrphanedFilesAndWritesTheSnapshot) {
  ASSERT_TRUE(origin_.Route("/admin/keep.txt", {{"body", "keep"}}));
  ASSERT_TRUE(origin_.Route("/admin/dirty.txt", {{"body", "dirty"}}));
  const std::string keep = assetUrl("/admin/keep.txt"), dirty = assetUrl("/admin/dirty.txt");
  fetchBody(keep);
  fetchBody(dirty);
  ASSERT_TRUE(proxy_->Rpc("InvalidateCachedFilesByURL", R"({"uris":[")" + dirty + R"("]})"));
  const fs::path dir = proxy_->CacheDir();
  std::ofstream(dir / "orphan-file") << "left over";
  fs::last_write_time(dir / "orphan-file", fs::file_time_type::clock::now() - std::chrono::seconds(5));
  // Invalidation marks the entry dirty but leaves its file on disk, so the removal seen later is
  // the work of the purge.
  ASSERT_TRUE(fs::exists(dir / keyOf(dirty)));

  auto res = proxy_->Rpc("PurgeInvalidCachedFiles");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");

  EXPECT_TRUE(fs::exists(dir / keyOf(keep)));
  EXPECT_FALSE(fs::exists(dir / keyOf(dirty)));
  EXPECT_FALSE(fs::exists(dir / "orphan-file"));

  // The snapshot: one clean record per listed key, nothing dirty; the scan
  // used every clean entry with a file in name order, so that is their order.
  std::istringstream lines(core::ReadFile(dir / "journal").value());
  std::vector<std::string> recordedKeys;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("CLEAN ")) << line;
    // "CLEAN " takes 6 characters and the key the next 64; whatever follows on the line is not
    // looked at.
    recordedKeys.push_back(line.substr(6, 64));
  }
  EXPECT_TRUE(std::is_sorted(recordedKeys.begin(), recordedKeys.end()));
  auto listed = listedKeys();
  // The order was checked on the journal above; both lists are now compared as sets of keys, since
  // a later use of an entry may move it in the listing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(recordedKeys, listed);
  EXPECT_EQ(std::count(recordedKeys.begin(), recordedKeys.end(), keyOf(keep)), 1);
  EXPECT_EQ(fetchBody(keep), "keep");
  // Still one request after the second fetch, so the purge left the clean entry usable and not
  // merely its file in place.
  EXPECT_EQ(origin_.Requests("/admin/keep.txt").value(), 1);
}

TEST_F(CacheAdminTest, PurgeWhoseJournalRewriteFailsIsAnEndpointError) {
  // The compaction's temporary name taken by a directory: the rewrite cannot start.
  fs::create_directory(proxy_->CacheDir() / "journal.tmp");
  auto res = proxy_->Rpc("PurgeInvalidCachedFiles");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  // Beginning and end are fixed by the protocol; the text between them describes the failed
  // rewrite and is left open.
  EXPECT_TRUE(res->body.starts_with(
      R"({"error":"WebrpcEndpoint","code":0,"msg":"endpoint error","cause":"could not regenerate journal: )"))
      << res->body;
  EXPECT_TRUE(res->body.ends_with(R"(","status":400})")) << res->body;
}

// A suite of its own: the longest case here, which ctest then runs beside
// the others.
class CacheAdminUnderLoadTest : public CacheAdminTest {};

// Ten clients make ten requests each while another thread keeps invalidating and purging. The
// threads only count and keep texts; the expectations on them run on the main thread after the
// joins. Afterwards the listing, the files and the origin's request counts must agree.
TEST_F(CacheAdminUnderLoadTest, PurgesBesideOneHundredRequestsLoseNothingAndServeRightBytes) {
  constexpr int kAssets = 20;
  constexpr int kRequests = 100;
  auto pathOf = [](int i) { return "/admin/load/" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kAssets; ++i) {
    ASSERT_TRUE(
        origin_.Route(pathOf(i), {{"size", 64 * 1024 + i}, {"seed", i}, {"delay_body", 0.02}}));
  }
  // What each asset must be, straight from the origin.
  std::vector<std::string> expected;
  // These requests bypass the cache. They do not upset the counts below, which are taken as
  // differences from a later reading.
  for (int i = 0; i < kAssets; ++i) {
    auto direct = e2e::Get(assetUrl(pathOf(i)));
    ASSERT_TRUE(direct && direct->status == 200);
    expected.push_back(direct->body);
  }

  // The first failure of each kind, so that a failing run says why.
  std::mutex firstFailureMu;
  std::string firstFailure, firstPurgeFailure;
  auto describe = [](const core::Result<e2e::FetchResponse>& res) {
    if (!res) return res.error().Message();
    // A body can be over 64 KiB, so only its first 200 characters go into the message.
    return "status " + std::to_string(res->status) + ": " + res->body.substr(0, 200);
  };
  auto keepFirst = [&](std::string& first, const std::string& what) {
    // Clients and the admin thread share this one lock for both texts; the main thread reads them
    // without it, after all of them are joined.
    std::lock_guard lock(firstFailureMu);
    if (first.empty()) first = what;
  };
  std::atomic<bool> done{false};
  std::atomic<int> purges{0}, purgeFailures{0};
  std::thread admin([&] {
    int round = 0;
    // The flag is tested between rounds, so a round that has begun still finishes both calls.
    while (!done) {
      // Goes through the assets in order and starts again: rounds 0 to 19 take assets 0 to 19, and
      // round 20 takes asset 0.
      const std::string victim = assetUrl(pathOf(round++ % kAssets));
      auto invalidated = proxy_->Rpc("InvalidateCachedFilesByURL", R"({"uris":[")" + victim + R"("]})");
      auto purged = proxy_->Rpc("PurgeInvalidCachedFiles");
      ++purges;
      if (!invalidated || !purged || purged->status != 200) {
        ++purgeFailures;
        // The invalidation comes first, so when it got no response, that is the failure to report;
        // otherwise the purge is.
        keepFirst(firstPurgeFailure, invalidated ? describe(purged) : describe(invalidated));
      }
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0}, failed{0};
  for (int c = 0; c < 10; ++c) {
    // c is copied because the loop goes on changing it; the rest is borrowed by reference, which
    // holds because the threads are joined before those locals end.
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequests / 10; ++r) {
        // Client c starts at asset 7c modulo 20: client 0 asks for 0 to 9, client 1 for 7 to 16,
        // client 2 for 14 to 19 and then 0 to 3. Neighbours thus share assets, and the same one
        // can be requested at the same time.
        const int i = (c * 7 + r) % kAssets;
        auto res = proxy_->Proxy(assetUrl(pathOf(i)));
        if (!res || res->status != 200) {
          ++failed;
          keepFirst(firstFailure, describe(res));
        } else if (res->body != expected[i]) {
          ++wrong;
        }
      }
    });
  }
  // The clients are joined before the flag is set, so that purging goes on for as long as requests
  // are running.
  for (auto& t : clients) t.join();
  done = true;
  admin.join();
  EXPECT_EQ(failed, 0) << "the first: " << firstFailure;
  EXPECT_EQ(wrong, 0);
  // Without a single purge the checks above would pass and show nothing.
  EXPECT_GT(purges, 0);
  EXPECT_EQ(purgeFailures, 0) << "the first: " << firstPurgeFailure;

  // A final purge at rest; then every listed entry has its file, and serving
  // every asset once more fetches only those not listed.
  ASSERT_TRUE(proxy_->Rpc("PurgeInvalidCachedFiles"));
  const auto listed = listedKeys();
  for (const auto& key : listed) EXPECT_TRUE(fs::exists(proxy_->CacheDir() / key)) << key;
  int notListed = 0;
  std::vector<std::int64_t> before;
  for (int i = 0; i < kAssets; ++i) {
    // The comparison adds 1 for an asset that is missing from the listing and 0 for one that is
    // there.
    notListed += std::count(listed.begin(), listed.end(), keyOf(assetUrl(pathOf(i)))) == 0;
    // The baseline is read before the assets are served again, so only fetches from here on count.
    before.push_back(origin_.Requests(pathOf(i)).value());
  }
  int refetched = 0;
  for (int i = 0; i < kAssets; ++i) {
    EXPECT_EQ(fetchBody(assetUrl(pathOf(i))), expected[i]) << i;
    // An asset whose count goes from 6 to 7 adds 1; one served from the cache adds 0.
    refetched += static_cast<int>(origin_.Requests(pathOf(i)).value() - before[i]);
  }
  // A larger sum would mean that listed entries were fetched again, a smaller one that assets not
  // listed were served without asking the origin.
  EXPECT_EQ(refetched, notListed);
}

}  // namespace
}  // namespace admin_test
