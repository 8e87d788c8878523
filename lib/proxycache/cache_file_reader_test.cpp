/*
 * Runs parseCacheFile over files given as literal bytes, and over one laid out by layoutCacheFile,
 * and compares the payload and header that come back. Bodies framed by a length, by chunks and by
 * the end of the file each have a case, as do an empty body and damaged input. Two cases also
 * compare addresses, since equal text alone would not show that the payload was left in the file's
 * buffer.
 */
#include "lib/proxycache/cache_file_reader.hpp"

#include <gtest/gtest.h>

#include "lib/proxycache/cache_file_writer.hpp"

namespace proxycache {
namespace {

std::shared_ptr<const std::string> bytes(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

bool liesIn(std::string_view inner, const std::string& outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

TEST(ParseCacheFile, LengthFramedBodyIsAViewIntoTheFileBuffer) {
  const auto file = bytes(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-type: image/png\r\n"
      "Link: <a>\r\nLink: <b>\r\n\r\nhello");
  auto parsed = parseCacheFile(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().error.Message();
  EXPECT_EQ(parsed->payload, "hello");
  // Compares the pointers: the very same string object must come back, not an equal copy.
  EXPECT_EQ(parsed->storage, file);
  EXPECT_TRUE(liesIn(parsed->payload, *file));
  // The two Link lines become one entry with its values in file order, and content-type is found
  // under its canonical spelling.
  const HeaderMap want{{"Content-Length", {"5"}}, {"Content-Type", {"image/png"}}, {"Link", {"<a>", "<b>"}}};
  EXPECT_EQ(parsed->header, want);
}

TEST(ParseCacheFile, ChunkedBodyIsJoinedWithoutFramingOrTrailers) {
  auto parsed = parseCacheFile(bytes(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nContent-Type: text/plain\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: abc\r\n\r\n"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().error.Message();
  // The chunks of 5 and 6 bytes lie apart in the file, so this payload is a joined copy in storage
  // of its own.
  EXPECT_EQ(parsed->payload, "hello world");
  EXPECT_EQ(parsed->header, (HeaderMap{{"Content-Type", {"text/plain"}}}));
}

TEST(ParseCacheFile, BodyWithoutFramingRunsToTheEndOfTheFile) {
  // The empty line inside the body must not end it: only the first one closes the head.
  const auto file = bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nraw bytes\r\n\r\nstill body");
  auto parsed = parseCacheFile(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().error.Message();
  EXPECT_EQ(parsed->payload, "raw bytes\r\n\r\nstill body");
  EXPECT_TRUE(liesIn(parsed->payload, *file));
  EXPECT_EQ(parsed->header, (HeaderMap{{"Connection", {"close"}}}));
}

TEST(ParseCacheFile, EmptyBody) {
  auto parsed = parseCacheFile(bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->payload.empty());
  EXPECT_EQ(parsed->header, (HeaderMap{{"Content-Length", {"0"}}}));
}

TEST(ParseCacheFile, ReadsBackWhatTheWriterWrote) {
  httpclient::Response response;
  response.statusCode = 200;
  response.reason = "OK";
  response.chunked = true;
  response.header = {{"Content-Type", {"application/octet-stream"}}};
  // 100000 bytes make three chunks of 32768 and one of 1696. As 7 is odd, the values run through
  // all 256 bytes, CR and LF among them.
  for (int i = 0; i < 100000; ++i) response.body.push_back(static_cast<char>(i * 7));
  auto layout = layoutCacheFile(response);
  ASSERT_TRUE(layout.has_value());
  auto parsed = parseCacheFile(bytes(layout->Bytes()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().error.Message();
  EXPECT_EQ(parsed->payload, response.body);
  EXPECT_EQ(parsed->header, response.header);
}

TEST(ParseCacheFile, DamageIsReportedWithWhereItWasFound) {
  struct Case {
    std::string name;
    std::string file;
    bool inBody;
  };
  const std::vector<Case> cases = {
      {"length-framed body one byte short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", true},
      {"chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", false},
      {"not a response", "GET / HTTP/1.1\r\n\r\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseCacheFile(bytes(c.file));
    // ASSERT leaves the test here, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().inBody, c.inBody);
    EXPECT_FALSE(parsed.error().error.Message().empty());
  }
}

}  // namespace
}  // namespace proxycache
