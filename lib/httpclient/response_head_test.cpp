/*
 * Feeds heads line by line to ResponseHead and checks the Response that Build makes of them. The
 * cases cover the plain fields, the close flag, chunking with trailers, gzip marking,
 * informational heads with folded lines, and refusals. Most go through a helper or a table; those
 * that need the head object itself drive Feed and Build directly.
 */
#include "lib/httpclient/response_head.hpp"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

// Stops at the first refused line and returns its error, so a caller sees a failure of Feed and
// one of Build in the same way.
core::Result<Response> build(std::initializer_list<std::string_view> lines, bool gzipOffered = true) {
  ResponseHead head;
  for (auto line : lines) {
    if (auto fed = head.Feed(line); !fed) return std::unexpected(fed.error());
  }
  return head.Build(gzipOffered);
}

TEST(ResponseHead, PlainResponseKeepsItsFieldsInOrder) {
  // Two spellings of X-Multi have to end up under one key in arrival order, with the blanks around
  // "b" trimmed.
  auto r = build({"HTTP/1.1 200 OK\r\n", "content-type: image/png\r\n", "X-Multi: a\r\n", "x-multi:  b \r\n",
                  "Content-Length: 3\r\n", "\r\n"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->protoMajor, 1);
  EXPECT_EQ(r->protoMinor, 1);
  EXPECT_EQ(r->header.at("Content-Type"), std::vector<std::string>{"image/png"});
  EXPECT_EQ(r->header.at("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->header.at("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_EQ(r->contentLength, 3);
  EXPECT_FALSE(r->close);
  EXPECT_FALSE(r->chunked);
}

TEST(ResponseHead, CloseFlag) {
  struct Case {
    std::vector<std::string_view> lines;
    bool close;
    bool connectionFieldKept;
  };
  // The HTTP/1.0 rows keep their Connection field and the HTTP/1.1 row with "close" loses it. In
  // the other rows the field was never sent, so false there only means absent. The 204 row has no
  // length either, yet stays open because its status allows no body.
  for (const auto& c : std::vector<Case>{
           {{"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Content-Length: 0\r\n", "\r\n"}, true, false},
           {{"HTTP/1.0 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, true, false},
           {{"HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n", "Content-Length: 0\r\n", "\r\n"}, false, true},
           {{"HTTP/1.0 200 OK\r\n", "Connection: close\r\n", "Content-Length: 0\r\n", "\r\n"}, true, true},
           // No length and no chunking: the body ends when the server closes.
           {{"HTTP/1.1 200 OK\r\n", "\r\n"}, true, false},
           {{"HTTP/1.1 204 No Content\r\n", "\r\n"}, false, false},
       }) {
    ResponseHead head;
    for (auto line : c.lines) ASSERT_TRUE(head.Feed(line));
    auto r = head.Build(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->close, c.close) << c.lines[0] << c.lines[1];
    EXPECT_EQ(r->header.contains("Connection"), c.connectionFieldKept) << c.lines[0] << c.lines[1];
  }
}

TEST(ResponseHead, ChunkedBodyWithTrailers) {
  ResponseHead head;
  // The length of 99 must give way to chunking. The first empty line ends the head, so X-Checksum
  // after it is a trailer field, and the last empty line is ignored.
  for (auto line : {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 99\r\n",
                    "Trailer: x-checksum, Expires\r\n", "\r\n", "X-Checksum: abc\r\n", "\r\n"}) {
    ASSERT_TRUE(head.Feed(line));
  }
  auto r = head.Build(true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->contentLength);
  EXPECT_FALSE(r->header.contains("Transfer-Encoding"));
  EXPECT_FALSE(r->header.contains("Content-Length"));
  EXPECT_FALSE(r->header.contains("Trailer"));
  // Names come out canonical and sorted. Expires is announced but does not arrive, which is no
  // error: the list and the received trailer are kept apart.
  EXPECT_EQ(r->trailerNames, (std::vector<std::string>{"Expires", "X-Checksum"}));
  EXPECT_EQ(r->trailer.at("X-Checksum"), std::vector<std::string>{"abc"});
}

TEST(ResponseHead, GzipAnswerToTheOfferLosesEncodingAndLength) {
  auto r = build({"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "Content-Length: 20\r\n", "\r\n"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->uncompressed);
  EXPECT_FALSE(r->header.contains("Content-Encoding"));
  EXPECT_FALSE(r->header.contains("Content-Length"));
  EXPECT_FALSE(r->contentLength);

  // The same head without the offer keeps its length, as the body is then passed on still encoded.
  auto notOffered = build({"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "Content-Length: 20\r\n", "\r\n"},
                          /*gzipOffered=*/false);
  ASSERT_TRUE(notOffered);
  EXPECT_FALSE(notOffered->uncompressed);
  EXPECT_EQ(notOffered->contentLength, 20);

  // Only gzip is decoded, so another coding stays named in the header for the caller.
  auto otherCoding = build({"HTTP/1.1 200 OK\r\n", "Content-Encoding: br\r\n", "Content-Length: 20\r\n", "\r\n"});
  ASSERT_TRUE(otherCoding);
  EXPECT_FALSE(otherCoding->uncompressed);
  EXPECT_TRUE(otherCoding->header.contains("Content-Encoding"));
}

TEST(ResponseHead, InformationalHeadIsForgottenAndFoldedLinesJoin) {
  // X-Early belongs to the 100 head and must vanish when the 200 line arrives. The folded line is
  // trimmed and joined to "first" with one space.
  auto r = build({"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                  "X-Long: first\r\n", "  second\r\n", "Content-Length: 0\r\n", "\r\n"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_FALSE(r->header.contains("X-Early"));
  EXPECT_EQ(r->header.at("X-Long"), std::vector<std::string>{"first second"});
}

TEST(ResponseHead, RefusesMalformedHeads) {
  // The first three rows are refused by Feed: a bad digit, a missing colon, a space in the name.
  // The rest feed well and fail only in Build, where lengths, codings and trailer names are
  // judged.
  for (const auto& lines : std::vector<std::vector<std::string_view>>{
           {"HTTP/1.1 2x0 OK\r\n", "\r\n"},
           {"HTTP/1.1 200 OK\r\n", "no colon here\r\n", "\r\n"},
           {"HTTP/1.1 200 OK\r\n", "Bad Name: x\r\n", "\r\n"},
           {"HTTP/1.1 200 OK\r\n", "Content-Length: 1\r\n", "Content-Length: 2\r\n", "\r\n"},
           {"HTTP/1.1 200 OK\r\n", "Content-Length: -1\r\n", "\r\n"},
           {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip\r\n", "\r\n"},
           {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Trailer: Content-Length\r\n", "\r\n"},
       }) {
    ResponseHead head;
    bool ok = true;
    // Once a line is refused the short circuit feeds no more, and Build is then not called either.
    for (auto line : lines) ok = ok && head.Feed(line).has_value();
    EXPECT_FALSE(ok && head.Build(true)) << lines[1];
  }
}

}  // namespace
}  // namespace httpclient
