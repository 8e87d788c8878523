// The administration service behind its protocol handler, over a real cache
// directory and journal, with assets fetched from a real origin on loopback.

#include "rpc/rpc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/core/read_file.hpp"
#include "lib/proxycache/test_support.hpp"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using namespace proxycache::testing;

struct Answer {
  int status = 0;
  std::string body;
};

// Runs the service in process against a real cache directory. call() goes through the protocol
// handler, while fetch() fills the cache directly, so a test can set up entries without the
// administration protocol.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Service.WorkingDirectory = work_;
    auto made = proxycache::NewProxyCache(config_, slog::Logger());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    cache_ = *made;
    // The service shares cache_, so what a test does to the cache directly is visible to the
    // handler, and the other way round.
    handler_ = proto::AsHandler(proto::NewWebServerAPIServer(NewWebServerAPI(config_, slog::Logger(), cache_)));
  }
  void TearDown() override {
    // The handler holds the service, which holds a share of the cache; it has to go first for the
    // reset below to give up the last share held through this fixture.
    handler_ = nullptr;
    cache_.reset();
  }

  // Sends one well-formed POST and returns the status with the body chunks joined in order. Target
  // and path are equal because the operation names need no escaping and there is no query.
  Answer call(const std::string& operation, const std::string& body = "") {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/rpc/WebServerAPI/" + operation;
    r.header.Add("Content-Type", "application/json");
    r.body = body;
    r.ctx = core::Context::Background();
    http::Response w;
    boost::asio::io_context io;
    await(handler_(r, w), io);
    Answer answer{w.Status(), ""};
    for (const auto& chunk : w.Body()) answer.body += chunk.data;
    return answer;
  }

  std::string fetch(const std::string& url) {
    boost::asio::io_context io;
    std::string payload;
    boost::asio::co_spawn(io, cache_->ProxyURL(url), [&](std::exception_ptr fault, auto got) {
      // An exception thrown here comes out of io.run(). The assertion below it leaves only this
      // handler, so a failed fetch marks the test as failed and fetch() returns an empty text.
      if (fault) std::rethrow_exception(fault);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      payload = std::string((*got)->Payload);
    });
    io.run();
    return payload;
  }

  std::string journalText() const {
    return core::ReadFile(cache_->CacheDir() + "/journal").value();
  }

  // Builds the exact listing answer: keys a and b give {"sha256Hashes":["a","b"]}. The keys are
  // inserted without escaping, which suits hexadecimal hashes.
  static std::string hashesBody(const std::vector<std::string>& keys) {
    std::string out = R"({"sha256Hashes":[)";
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i] + "\"";
    return out + "]}";
  }

  // Declared before work_, which is initialised from its path.
  ScratchDir scratch_{"rpc-test"};
  const std::string work_ = scratch_.Path();
  config::Config config_;
  std::shared_ptr<proxycache::ProxyCache> cache_;
  http::Handler handler_;
};

// Each answer of the origin carries a rising number, such as "/a.png v1" and then "/a.png v2", so
// equal bodies mean a cache hit and different ones a new fetch. version_ is declared before
// origin_ and therefore outlives it, as the reply function uses it.
class ServiceWithOriginTest : public ServiceTest {
 protected:
  std::atomic<int> version_{0};
  TestOrigin origin_{[this](const OriginRequest& r) {
    return OriginReply{TestOrigin::Reply(200, "OK", r.target + " v" + std::to_string(++version_))};
  }};
};

TEST_F(ServiceTest, EmptyCacheListsAnEmptyArray) {
  auto answer = call("GetCachedFileHashes");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"sha256Hashes":[]})");
}

TEST_F(ServiceWithOriginTest, ListingIsLeastRecentlyUsedFirstAndDoesNotCountAsUse) {
  const std::string first = origin_.Url("/first.png"), second = origin_.Url("/second.png");
  fetch(first);
  fetch(second);
  const auto want = hashesBody({proxycache::assetHash(first), proxycache::assetHash(second)});
  EXPECT_EQ(call("GetCachedFileHashes").body, want);
  // The same answer twice shows that the first listing did not move any entry.
  EXPECT_EQ(call("GetCachedFileHashes").body, want);
  fetch(first);  // a hit makes it the most recent
  EXPECT_EQ(call("GetCachedFileHashes").body,
            hashesBody({proxycache::assetHash(second), proxycache::assetHash(first)}));
}

TEST_F(ServiceWithOriginTest, InvalidationByTrimmedHashOrURLFetchesAgain) {
  const std::string url = origin_.Url("/a.png");
  const std::string key = proxycache::assetHash(url);
  // The raw strings keep the backslashes, so \t, \n and \r are JSON escapes; decoding turns them
  // into real white space around the key or URL, which the service must trim.
  const struct {
    const char* operation;
    std::string body;
  } cases[] = {
      {"InvalidateCachedFilesByHash", R"({"sha256Hashes":[" \t)" + key + R"(\n"]})"},
      {"InvalidateCachedFilesByURL", R"({"uris":["\r\n )" + url + R"( "]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // In the second round this is a hit, because the first round ends with the entry cached again.
    const std::string before = fetch(url);
    const int fetches = origin_.Requests();
    EXPECT_EQ(call("GetCachedFileHashes").body, hashesBody({key}));

    auto answer = call(c.operation, c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    EXPECT_EQ(call("GetCachedFileHashes").body, hashesBody({}));
    EXPECT_TRUE(journalText().ends_with("DIRTY " + key + "\n"));

    const std::string after = fetch(url);
    EXPECT_NE(after, before);
    EXPECT_EQ(origin_.Requests(), fetches + 1);
    EXPECT_EQ(call("GetCachedFileHashes").body, hashesBody({key}));
  }
}

// The key is a hash of the URL text, so a change of case, a trailing slash and a trailing %20 each
// name a different key, and the fetched entry stays listed.
TEST_F(ServiceWithOriginTest, OtherSpellingsOfTheURLLeaveTheEntryAlone) {
  const std::string url = origin_.Url("/Mixed.png");
  fetch(url);
  const std::string journalBefore = journalText();
  std::string upper = url;
  upper.replace(upper.find("Mixed"), 5, "MIXED");
  auto answer = call("InvalidateCachedFilesByURL",
                     R"({"uris":[")" + upper + R"(",")" + url + R"(/",")" + url + R"(%20"]})");
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_EQ(call("GetCachedFileHashes").body, hashesBody({proxycache::assetHash(url)}));
  // Each of the three spellings still adds a record: "DIRTY " is 6 bytes, the key 64 and the line
  // feed 1, so the journal grows by 3 * 71 = 213 bytes.
  EXPECT_EQ(journalText().size(), journalBefore.size() + 3 * (6 + 64 + 1));
}

TEST_F(ServiceTest, HashTextsAreRecordedAsGivenExceptLineFeeds) {
  auto answer = call("InvalidateCachedFilesByHash",
                     R"({"sha256Hashes":["no-such-entry","a\nb","twice","twice","   ",""]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  // Six texts leave five records: "a\nb" is skipped, duplicates are written twice, and the blank
  // text is trimmed to the same empty key as the last one.
  EXPECT_EQ(journalText(), "DIRTY no-such-entry\nDIRTY twice\nDIRTY twice\nDIRTY \nDIRTY \n");
  EXPECT_TRUE(CacheInternals::Journal(*cache_).IsDirty(""));
}

TEST_F(ServiceTest, BlankOnlyURLIsKeyedAsTheEmptyText) {
  EXPECT_EQ(call("InvalidateCachedFilesByURL", R"({"uris":[" \n "]})").body, R"({"ok":true})");
  // Unlike the hash operation, which records an empty key as it is, the URL operation hashes the
  // trimmed text first, so the dirty key is the hash of the empty text.
  EXPECT_TRUE(CacheInternals::Journal(*cache_).IsDirty(proxycache::assetHash("")));
}

TEST_F(ServiceTest, EmptyListsAreFine) {
  for (const char* operation : {"InvalidateCachedFilesByURL", "InvalidateCachedFilesByHash"}) {
    EXPECT_EQ(call(operation, "{}").body, R"({"ok":true})");
    EXPECT_EQ(call(operation, "null").body, R"({"ok":true})");
  }
  // An empty list runs no invalidation, so nothing at all is appended.
  EXPECT_EQ(journalText(), "");
}

TEST_F(ServiceTest, PurgeAnswersOkAndCompacts) {
  // Invalidating the same key twice gives the purge a duplicate record to fold into one; the
  // orphan is a file that no journal record names.
  ASSERT_TRUE(cache_->Invalidate("k").has_value());
  ASSERT_TRUE(cache_->Invalidate("k").has_value());
  std::ofstream(cache_->CacheDir() + "/orphan") << "x";
  auto answer = call("PurgeInvalidCachedFiles");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_EQ(journalText(), "DIRTY k\n");
  EXPECT_FALSE(fs::exists(cache_->CacheDir() + "/orphan"));
}

TEST_F(ServiceTest, PurgeWhoseRewriteFailsIsAnEndpointError) {
  // A directory occupies the name of the rewrite's temporary file, so the clean-up fails and its
  // error becomes the cause in the answer.
  fs::create_directory(cache_->CacheDir() + "/journal.tmp");
  auto answer = call("PurgeInvalidCachedFiles");
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with(
      R"({"error":"WebrpcEndpoint","code":0,"msg":"endpoint error","cause":"could not regenerate journal: )"))
      << answer.body;
  EXPECT_TRUE(answer.body.ends_with(R"(","status":400})")) << answer.body;
}

}  // namespace
}  // namespace rpc
