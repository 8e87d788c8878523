// Each upstream answer below is laid out by the writer and compared byte for
// byte with the file written out by hand here.

#include "lib/proxycache/cache_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/core/read_file.hpp"
#include "lib/proxycache/header_map.hpp"
#include "lib/proxycache/testing/reference_crc32.hpp"

namespace proxycache {
namespace {

// contentLength and the framing flags keep their defaults here, so a case sets only the framing it
// is about.
httpclient::Response answer(HeaderMap header, std::string body) {
  httpclient::Response r;
  r.statusCode = 200;
  r.reason = "OK";
  r.header = std::move(header);
  r.body = std::move(body);
  return r;
}

// The length is read from r.body because the body parameter has been moved from by then.
httpclient::Response withLength(HeaderMap header, std::string body) {
  auto r = answer(std::move(header), std::move(body));
  r.contentLength = static_cast<std::int64_t>(r.body.size());
  return r;
}

struct LayoutCase {
  std::string name;
  httpclient::Response response;
  std::string file;
};

std::vector<LayoutCase> layoutCases() {
  std::vector<LayoutCase> cases;

  // The given Content-Length field and the response's own length of 5 yield one line, not two. CR
  // and LF each become a space, hence two spaces between line1 and line2, while the outer space
  // and tab around padded are dropped.
  cases.push_back({"length, fields sorted, one line per value, values cleaned",
                   withLength({{"X-Multi", {" padded\t", "line1\r\nline2"}},
                               {"Content-Type", {"image/png"}},
                               {"Link", {"<a>; rel=preload", "<b>; rel=preload"}},
                               {"Content-Length", {"5"}}},
                              "hello"),
                   "HTTP/1.1 200 OK\r\n"
                   "Content-Length: 5\r\n"
                   "Content-Type: image/png\r\n"
                   "Link: <a>; rel=preload\r\n"
                   "Link: <b>; rel=preload\r\n"
                   "X-Multi: padded\r\n"
                   "X-Multi: line1  line2\r\n"
                   "\r\n"
                   "hello"});

  {
    auto r = answer({{"Content-Type", {"text/plain"}}}, "hello world");
    r.chunked = true;
    // Both names are announced, in sorted order, but only X-Sum has a value, so only it follows
    // the last chunk. The framing lines come before Content-Type, and the 11 body bytes give the
    // chunk size b in hex.
    r.trailerNames = {"X-Sum", "Expires"};
    r.trailer = {{"X-Sum", {"abc"}}};
    cases.push_back({"chunked with trailers", r,
                     "HTTP/1.1 200 OK\r\n"
                     "Transfer-Encoding: chunked\r\n"
                     "Trailer: Expires,X-Sum\r\n"
                     "Content-Type: text/plain\r\n"
                     "\r\n"
                     "b\r\nhello world\r\n"
                     "0\r\nX-Sum: abc\r\n\r\n"});
  }
  {
    // 40000 bytes split into 32768 (hex 8000) and a rest of 7232 (hex 1c40), then the closing zero
    // chunk.
    auto r = answer({}, std::string(40000, 'a'));
    r.chunked = true;
    cases.push_back({"chunked body in 32 KiB chunks", r,
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "8000\r\n" + std::string(32768, 'a') + "\r\n" +
                         "1c40\r\n" + std::string(7232, 'a') + "\r\n" + "0\r\n\r\n"});
  }
  {
    // Only the closing chunk is expected: a data chunk of size zero would itself end the body.
    auto r = answer({}, "");
    r.chunked = true;
    cases.push_back({"chunked and empty", r, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"});
  }
  {
    auto r = answer({{"Content-Type", {"application/json"}}}, "{\"decoded\":true}");
    r.uncompressed = true;
    cases.push_back({"gzip decoded: no framing, body to the end", r,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"decoded\":true}"});
  }
  // A zero length is written after the other fields, whereas the non-zero lengths in these cases
  // come before them.
  cases.push_back({"empty body with its length", withLength({{"Content-Type", {"text/plain"}}}, ""),
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"});
  {
    auto r = answer({{"X-A", {"1"}}}, "until close");
    r.close = true;
    cases.push_back({"closed by the upstream", r,
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\nuntil close"});
  }
  {
    // The token is found inside a list and whatever its case, so no second Connection line is
    // added.
    auto r = answer({{"Connection", {"Keep-Alive, Close"}}}, "x");
    r.close = true;
    cases.push_back({"close token already present", r,
                     "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, Close\r\n\r\nx"});
  }
  {
    // With no reason given, the status line falls back to the standard text for 200.
    auto r = withLength({}, "x");
    r.protoMinor = 0;
    r.reason = "";
    cases.push_back({"HTTP/1.0 without a reason phrase", r, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"});
  }
  {
    // A space is not allowed in a field name, so that field is dropped and the rest of the answer
    // is still laid out.
    auto r = withLength({{"Bad Name", {"v"}}, {"Good", {"v"}}}, "x");
    r.reason = "Fine";
    cases.push_back({"own reason phrase, a field name that is no token left out", r,
                     "HTTP/1.1 200 Fine\r\nContent-Length: 1\r\nGood: v\r\n\r\nx"});
  }
  return cases;
}

TEST(CacheFileLayout, MatchesTheHandWrittenFile) {
  for (const auto& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    auto layout = layoutCacheFile(c.response);
    // The checks below dereference the layout, so a failure here ends the whole test, while a
    // failed EXPECT lets later cases run.
    ASSERT_TRUE(layout.has_value()) << layout.error().Message();
    EXPECT_EQ(layout->Bytes(), c.file);
    EXPECT_EQ(layout->Size(), static_cast<std::int64_t>(c.file.size()));
    // The checksum covers the whole file, head and framing included, and is compared with a
    // separate implementation.
    EXPECT_EQ(layout->Checksum(), testing::ReferenceCRC32(c.file));
  }
}

TEST(CacheFileLayout, BorrowsTheBodyInsteadOfCopyingIt) {
  const auto response = withLength({}, std::string(1 << 20, 'b'));
  auto layout = layoutCacheFile(response);
  ASSERT_TRUE(layout.has_value());
  // One piece for the head and one for the body; the count must hold before index 1 is used.
  ASSERT_EQ(layout->Pieces().size(), 2u);
  // Compares addresses, since a copy would have equal bytes too.
  EXPECT_EQ(layout->Pieces()[1].data(), response.body.data());
}

TEST(CacheFileLayout, RefusesABodyShorterOrLongerThanAnnounced) {
  // The body has 5 bytes, so 10 announces too many and 3 too few.
  for (std::int64_t announced : {10, 3}) {
    auto response = answer({}, "short");
    response.contentLength = announced;
    auto layout = layoutCacheFile(response);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().Message(),
              "http: ContentLength=" + std::to_string(announced) + " with Body length 5");
  }
}

TEST(WriteCacheFile, WritesExactlyTheLaidOutBytes) {
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/cache-file-writer-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Chunked at 32768 bytes, this body makes three full chunks and one of 1696, so the write has to
  // cover framing between several stretches of body.
  auto response = answer({{"Content-Type", {"text/plain"}}}, std::string(100000, 'z'));
  response.chunked = true;
  auto layout = layoutCacheFile(response);
  ASSERT_TRUE(layout.has_value());
  ASSERT_TRUE(writeCacheFile(fd, *layout).has_value());
  ::close(fd);
  const auto written = core::ReadFile(path);
  ::unlink(path);
  EXPECT_EQ(written.value(), layout->Bytes());
}

TEST(WriteCacheFile, ReportsAFailedWrite) {
  // On Linux this device opens normally and fails each write with ENOSPC, whose text is expected
  // below.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  auto layout = layoutCacheFile(withLength({}, "x"));
  ASSERT_TRUE(layout.has_value());
  auto written = writeCacheFile(fd, *layout);
  ::close(fd);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "No space left on device");
}

}  // namespace
}  // namespace proxycache
