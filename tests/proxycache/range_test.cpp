// Byte ranges on the proxy route, over the wire: a table of Range values
// against a known body, on the miss and on hits, for a copy held in memory
// and one sent from its file, over HTTP/1.1 (plain and TLS) and HTTP/2.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e_support/http_fetch.hpp"
#include "e2e_support/origin_control.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"
#include "lib/proxycache/asset_hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tls decides how the proxy is started, and http2 what the client asks for. HTTP/2 is used here
// only together with TLS.
struct Protocol {
  std::string name;
  bool tls;
  bool http2;
};

// For 200 and 416 the two numbers stay 0 and are not looked at.
struct RangeCase {
  std::string range;  // the Range value; empty: none
  long status;
  std::uint64_t first = 0, length = 0;  // of the body, for 206
};

// N is the body's size.
std::vector<RangeCase> rangeCases(std::uint64_t n) {
  // With n = 70000, "bytes=5-" is 69995 bytes, and "bytes=69997-71000" ends at the last byte,
  // 69999, so 3 bytes remain. The range from the middle, 35000-335000, is cut to 35000 bytes; at
  // 16777316 bytes it fits and gives the full 300001, both ends included. "bytes=70000-" starts
  // just past the end and "bytes=-0" asks for nothing, so both get 416.
  return {
      {"bytes=0-9", 206, 0, 10},  // the first request: a miss
      {"bytes=0-9", 206, 0, 10},
      {"bytes=5-", 206, 5, n - 5},
      {"bytes=-7", 206, n - 7, 7},
      {fmt::format("bytes={}-{}", n - 3, n + 1000), 206, n - 3, 3},  // end clamped
      {fmt::format("bytes={}-{}", n / 2, n / 2 + 300000), 206, n / 2, std::min<std::uint64_t>(300001, n - n / 2)},
      {fmt::format("bytes={}-", n), 416},
      {"bytes=-0", 416},
      {"bytes=9-3", 200},        // end before start: ignored
      {"items=0-1", 200},        // another unit
      {"bytes=1-2,5-6", 200},    // several ranges: answered whole
      {"bytes=x-1", 200},        // malformed
      {"", 200},
  };
}

class RangeTest : public ::testing::Test {
 protected:
  // Starts no proxy, as the tests choose between TLS and plain; each must call start() before its
  // first fetch.
  void SetUp() override {
    ASSERT_TRUE(e2e::InSandbox()) << "run through ctest: it needs the sandbox";
    ASSERT_TRUE(origin_.Reset());
  }

  void start(bool tls) {
    proxy_.reset();
    // No work directory is given, so each start gets a new temporary one and the first request for
    // an asset is a miss.
    auto started = e2e::ProxyProcess::Start({.args = tls ? std::vector<std::string>{} : std::vector<std::string>{"-s=false"}});
    ASSERT_TRUE(started) << started.error().Message();
    proxy_ = std::move(*started);
  }

  core::Result<e2e::FetchResponse> fetch(const std::string& dest, const Protocol& p, const std::string& range,
                                         const std::string& method = "GET") {
    e2e::HeaderList headers;
    // An empty range sends no Range field at all, which is not the same as a field with an empty
    // value.
    if (!range.empty()) headers.emplace_back("Range", range);
    return e2e::Fetch({.url = proxy_->Url() + "/_proxy/" + dest, .method = method, .headers = headers,
                       .timeout = 120s, .http2 = p.http2});
  }

  // The origin's body for a route of this size and seed, fetched directly.
  std::string originBody(std::size_t size, int seed) {
    // A path of its own keeps this direct request out of the count for the asset under test.
    const std::string path = fmt::format("/e2e/direct-{}-{}.bin", size, seed);
    EXPECT_TRUE(origin_.Route(path, {{"size", size}, {"seed", seed}}));
    auto direct = e2e::Get(e2e::OriginUrl() + path);
    EXPECT_TRUE(direct) << direct.error().Message();
    return direct ? direct->body : std::string();
  }

  void checkAnswer(const e2e::FetchResponse& res, const RangeCase& c, const std::string& body, bool head) {
    EXPECT_EQ(res.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(res.Header("Content-Range"), fmt::format("bytes */{}", body.size()));
      return;
    }
    // The same kept fields as the whole answer.
    EXPECT_EQ(res.Header("Content-Type"), "video/mp4");
    // The origin sends two Link fields, of which only the first is kept.
    EXPECT_EQ(res.Header("Link"), "<first>");
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
    // Anything but 206 is checked as the whole body, so the ranges that are ignored run through
    // the same comparisons.
    const std::uint64_t first = c.status == 206 ? c.first : 0;
    const std::uint64_t length = c.status == 206 ? c.length : body.size();
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(length));
    if (c.status == 206) {
      // The last position is inclusive, hence the - 1: first 5 and length 69995 give "bytes
      // 5-69999/70000".
      EXPECT_EQ(res.Header("Content-Range"), fmt::format("bytes {}-{}/{}", first, first + length - 1, body.size()));
    } else {
      EXPECT_FALSE(res.Header("Content-Range"));
    }
    // HEAD has to announce the same length and range as GET, so only the body is treated
    // differently.
    if (head) {
      EXPECT_TRUE(res.body.empty());
    } else {
      EXPECT_TRUE(res.body == body.substr(first, length)) << res.body.size() << " bytes";
    }
  }

  e2e::Origin origin_;
  std::unique_ptr<e2e::ProxyProcess> proxy_;
};

// Pairs in an array, so that Link can appear twice.
const boost::json::array kKeptFields = {boost::json::array{"Content-Type", "video/mp4"},
                                        boost::json::array{"Link", "<first>"},
                                        boost::json::array{"Link", "<second>"}};

// The body's size decides how a hit is sent; each size is a suite of its
// own, which ctest runs beside the others.
class RangeTableTest : public RangeTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RangeTableTest, RangeValuesAgainstAKnownBodyOnTheMissAndOnHits) {
  const std::vector<Protocol> protocols = {{"HTTP/2", true, true}, {"HTTP/1.1", false, false}, {"HTTP/1.1 TLS", true, false}};
  const std::size_t size = GetParam();
  // Fetched once and used for every protocol: the routes below have the same size and seed, and so
  // the same bytes.
  const std::string body = originBody(size, 5);
  for (const auto& p : protocols) {
    SCOPED_TRACE(fmt::format("{} bytes over {}", size, p.name));
    start(p.tls);
    // The origin keeps counting through the whole loop, so each protocol gets its own path, such
    // as "/e2e/range-70000-true-false.bin".
    const std::string path = fmt::format("/e2e/range-{}-{}-{}.bin", size, p.tls, p.http2);
    ASSERT_TRUE(origin_.Route(path, {{"size", size}, {"seed", 5}, {"headers", kKeptFields}}));
    const std::string dest = e2e::OriginUrl() + path;
    // 13 cases with two methods make 26 requests. Only the very first, a GET for ten bytes, finds
    // nothing stored; the other 25 must be answered from what it left behind.
    for (const auto& c : rangeCases(size)) {
      SCOPED_TRACE(c.range);
      for (const std::string method : {"GET", "HEAD"}) {
        auto res = fetch(dest, p, c.range, method);
        ASSERT_TRUE(res) << res.error().Message() << "\n" << proxy_->Stderr();
        EXPECT_EQ(res->httpVersion, p.http2 ? "2" : "1.1");
        checkAnswer(*res, c, body, method == "HEAD");
      }
    }
    // One fetch for the whole table, without a Range upstream.
    EXPECT_EQ(origin_.Requests(path).value_or(-1), 1);
    auto log = origin_.RequestLog();
    ASSERT_TRUE(log) << log.error().Message();
    // The log also holds requests for other paths, such as the direct fetch, so they are filtered
    // out. The asset must have been asked for whole, or the cache could not answer the later
    // ranges.
    for (const auto& request : *log) {
      if (request.at("path").as_string() != path) continue;
      for (const auto& field : request.at("headers").as_array()) {
        EXPECT_NE(boost::json::value_to<std::string>(field.as_array().at(0)), "Range");
      }
    }
  }
}

// 70000 bytes lie below the 2 MiB up to which a copy is held in memory.
INSTANTIATE_TEST_SUITE_P(HeldInMemory, RangeTableTest, ::testing::Values(std::size_t{70000}));
// 100 bytes past 16 MiB, where a hit is sent from its file.
INSTANTIATE_TEST_SUITE_P(SentFromItsFileAfterACheck, RangeTableTest, ::testing::Values(std::size_t{(16 << 20) + 100}));

TEST_F(RangeTest, ARangeOfADamagedCopyIsServedFromAFreshFetch) {
  start(false);
  const Protocol plain{"HTTP/1.1", false, false};
  // One size from each class of the cache. The largest differs from a whole answer of that size,
  // which may be cut short: a range has to come out right at the first try.
  for (const std::size_t size : {std::size_t{70000}, std::size_t{5} << 20, std::size_t{(16 << 20) + 100}}) {
    SCOPED_TRACE(size);
    const std::string body = originBody(size, 9);
    const std::string path = fmt::format("/e2e/damaged-range-{}.bin", size);
    ASSERT_TRUE(origin_.Route(path, {{"size", size}, {"seed", 9}, {"headers", kKeptFields}}));
    const std::string dest = e2e::OriginUrl() + path;
    // For 70000 bytes this is 69900 to 69999. The very first request is already a range, so the
    // miss has to store the whole body and send only its tail.
    const RangeCase tail{"bytes=-100", 206, size - 100, 100};
    auto first = fetch(dest, plain, tail.range);
    ASSERT_TRUE(first) << first.error().Message();
    checkAnswer(*first, tail, body, false);
    {
      // The last byte, which the range sends, altered in place.
      const fs::path file = proxy_->WorkDir() / "proxycache" / proxycache::assetHash(dest);
      // Both modes together open the file without truncating it, and the end of the block closes
      // it before the next request.
      std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
      bytes.seekg(-1, std::ios::end);
      const char was = static_cast<char>(bytes.get());
      // The read moved past the byte, so the position goes back by one; otherwise the write would
      // append and change the size.
      bytes.seekp(-1, std::ios::end);
      bytes.put(static_cast<char>(was ^ 1));
    }
    auto again = fetch(dest, plain, tail.range);
    ASSERT_TRUE(again) << again.error().Message();
    checkAnswer(*again, tail, body, false);
    // The miss and the fetch after the damage.
    EXPECT_EQ(origin_.Requests(path).value_or(-1), 2);
  }
}

TEST_F(RangeTest, AFailedFetchIsStill500) {
  start(false);
  ASSERT_TRUE(origin_.Route("/e2e/gone.bin", {{"status", 404}}));
  // The failed fetch decides the answer before the range is considered: there is no body to take
  // ten bytes from, so neither 206 nor 416 applies.
  auto res = fetch(e2e::OriginUrl() + "/e2e/gone.bin", {"HTTP/1.1", false, false}, "bytes=0-9");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 500);
  EXPECT_FALSE(res->Header("Content-Range"));
}

}  // namespace
