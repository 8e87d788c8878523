/*
 * Checks the HTTP/2 field list made from response headers, the server's own error answer, and the
 * path of a body through H2BodyReader into H2Outbox. The body tests play the session's part: they
 * reserve bytes for a frame, take them into the outbox and join its buffers to see what would be
 * sent. Data pointers and reference counts show that bytes are borrowed rather than copied.
 */
#include "lib/http/h2/h2_response.hpp"

#include <gtest/gtest.h>

#include "lib/http/server/h1_wire.hpp"
#include "lib/http/h2/h2_outbox.hpp"

namespace http {
namespace {

TEST(H2ResponseFields, StatusFirstLowerCaseNamesLengthLast) {
  Headers h;
  h.Add("Content-Type", "text/plain; charset=utf-8");
  h.Add("X-Accel-Expires", "0");
  // The 5 is the framing's content length; it comes out last although no header field names it.
  auto fields = H2ResponseFields(ResponseFraming{200, true, 5}, h);
  std::vector<H2Field> want = {{":status", "200"},
                               {"content-type", "text/plain; charset=utf-8"},
                               {"x-accel-expires", "0"},
                               {"content-length", "5"}};
  EXPECT_EQ(fields, want);
}

// Fields a client must refuse over HTTP/2, and values that could split a
// field, never leave the server.
TEST(H2ResponseFields, DropsWhatHTTP2Forbids) {
  struct Case {
    std::string name, value;
    std::vector<H2Field> want;  // after ":status"
  };
  // For X-Split the blanks at both ends go, and the inner CR and LF become one space each, so
  // Set-Cookie stays part of the value.
  const Case cases[] = {
      {"Connection", "close", {}},
      {"Keep-Alive", "timeout=5", {}},
      {"Proxy-Connection", "keep-alive", {}},
      {"Transfer-Encoding", "chunked", {}},
      {"Upgrade", "h2c", {}},
      {"TE", "gzip", {}},
      {"TE", "trailers", {{"te", "trailers"}}},
      {"Content-Length", "999", {}},  // the framing alone announces the length
      {"Bad Name", "x", {}},
      {"X-Split", " a\r\nSet-Cookie: b \r\n", {{"x-split", "a  Set-Cookie: b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    Headers h;
    h.Add(c.name, c.value);
    // Without a length in the framing, whatever follows :status can only come from the header.
    auto fields = H2ResponseFields(ResponseFraming{204, false, std::nullopt}, h);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.front(), (H2Field{":status", "204"}));
    EXPECT_EQ(std::vector<H2Field>(fields.begin() + 1, fields.end()), c.want);
  }
}

TEST(H2ResponseFields, NoLengthForBodilessStatuses) {
  // The length of 10 is known, but a 304 allows no body, so the field is left out.
  auto fields = H2ResponseFields(ResponseFraming{304, false, 10}, Headers{});
  EXPECT_EQ(fields, (std::vector<H2Field>{{":status", "304"}}));
}

TEST(WriteServerError, PlainTextAnswer) {
  Response res;
  // Both this field and the partial body must be gone afterwards, or the client would get a mix of
  // two answers.
  res.Header().Set("X-Left-Over", "1");
  res.Write("partial");
  WriteServerError(res, 413);
  EXPECT_EQ(res.Status(), 413);
  EXPECT_FALSE(res.Header().Has("X-Left-Over"));
  EXPECT_EQ(res.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_EQ(res.Body().size(), 1u);
  EXPECT_EQ(res.Body()[0].data, "413 " + StatusText(413));
}

// Frames borrow body bytes across chunk edges and keep their owners alive.
TEST(H2BodyReader, FramesSpanChunksWithoutCopies) {
  auto a = std::make_shared<const std::string>("hello ");
  auto b = std::make_shared<const std::string>("world");
  std::vector<BodyChunk> body = {{a, *a}, {b, *b}};
  H2BodyReader reader(body, 11);
  H2Outbox out;

  std::size_t first = reader.Reserve(8);
  EXPECT_EQ(first, 8u);
  EXPECT_FALSE(reader.AllReserved());
  const std::uint8_t head[] = {1, 2};
  out.Copy(head, 2);
  // Eight bytes take all six of a and two of b, which makes two segments; the later three bytes
  // make another, as borrowed pieces are not merged. With the copied head that gives four buffers.
  reader.Take(first, out);
  std::size_t second = reader.Reserve(100);
  EXPECT_EQ(second, 3u);
  EXPECT_TRUE(reader.AllReserved());
  reader.Take(second, out);

  std::string sent;
  auto buffers = out.Buffers();
  for (const auto& buf : buffers) sent.append(static_cast<const char*>(buf.data()), buf.size());
  EXPECT_EQ(sent, std::string("\x01\x02", 2) + "hello world");
  EXPECT_EQ(out.Size(), sent.size());
  // The body pieces point into the chunks themselves.
  ASSERT_EQ(buffers.size(), 4u);
  EXPECT_EQ(buffers[1].data(), a->data());
  EXPECT_EQ(buffers[2].data(), b->data());
  // The outbox holds the chunks while a write is in flight.
  EXPECT_GT(a.use_count(), 2);
  // The reader let go of a once its six bytes were taken, so the two references left after Clear
  // are the local pointer and body.
  out.Clear();
  EXPECT_EQ(a.use_count(), 2);
}

// A streamed body: frames take what has arrived and wait for the rest.
TEST(H2BodyReader, AStreamedBodyIsFramedAsItsPiecesArrive) {
  auto memory = std::make_shared<const std::string>("ab");
  auto piece = std::make_shared<const std::string>("cdef");
  // Six bytes in total with two in memory leave four to arrive through Append.
  H2BodyReader reader({{memory, *memory}}, 6);
  H2Outbox out;
  EXPECT_EQ(reader.Missing(), 4u);
  EXPECT_EQ(reader.Reserve(100), 2u);
  reader.Take(2, out);
  EXPECT_EQ(reader.Reserve(100), 0u);  // nothing at hand: the frame waits
  EXPECT_FALSE(reader.AllReserved());
  reader.Append({piece, *piece});
  EXPECT_EQ(reader.Missing(), 0u);
  EXPECT_EQ(reader.Buffered(), 4u);
  EXPECT_EQ(reader.Reserve(3), 3u);
  reader.Take(3, out);
  EXPECT_EQ(reader.Buffered(), 1u);
  EXPECT_EQ(reader.Reserve(100), 1u);
  EXPECT_TRUE(reader.AllReserved());
  reader.Take(1, out);
  std::string sent;
  for (const auto& buf : out.Buffers()) sent.append(static_cast<const char*>(buf.data()), buf.size());
  EXPECT_EQ(sent, "abcdef");
}

}  // namespace
}  // namespace http
