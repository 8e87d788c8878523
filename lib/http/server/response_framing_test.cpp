/*
 * Checks the content sniffer by itself, then FinalizeResponse on responses filled the way a
 * handler would fill them. The sniffer tests compare exact type strings; the others look at both
 * results of a call, the returned framing and the header it changed in place.
 */
#include "lib/http/server/response_framing.hpp"

#include <gtest/gtest.h>


#include "lib/http/message/sniff.hpp"
#include "lib/http/server/test_support.hpp"

namespace http {
namespace {

TEST(DetectContentType, CommonSignatures) {
  using namespace std::string_literals;
  // Bodies with a NUL inside need the s suffix: as a plain literal, the string would end at the
  // first NUL and the signature would be cut short.
  struct Case {
    std::string body;
    std::string type;
  } cases[] = {
      {".", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not one of the HTML signatures
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\xEF\xBB\xBFtext"s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03 binary"s, "application/octet-stream"},
      {"{\"json\":true}", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.body), c.type) << c.body;
}

TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  // Puts the control byte at index 512, the first one past the limit. Near the start such a byte
  // makes the body application/octet-stream, as in the table above. sniffPrefix gathers no more
  // than 512 bytes either, so the two limits belong together.
  std::string body(512, 'a');
  body += '\x01';
  EXPECT_EQ(DetectContentType(body), "text/plain; charset=utf-8");
}

TEST(FinalizeResponse, SetsDateAndSniffsTypeWhenTheHandlerSetNone) {
  Response res;
  // No WriteHeader call comes before this, so the 200 expected below is the default status.
  res.Write(".");
  auto framing = FinalizeResponse("GET", res);
  EXPECT_EQ(framing.status, 200);
  EXPECT_TRUE(framing.sendBody);
  EXPECT_EQ(framing.contentLength, 1u);
  EXPECT_EQ(res.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(testing::IsHTTPDate(res.Header().Get("Date"))) << res.Header().Get("Date");
}

TEST(FinalizeResponse, KeepsTheHandlersTypeAndSniffsNothingForEmptyBodies) {
  Response typed;
  typed.Header().Set("Content-Type", "application/json");
  typed.Write("<html>");
  FinalizeResponse("GET", typed);
  // Compares the whole list of values, so a second Content-Type added beside the handler's would
  // fail as well.
  EXPECT_EQ(typed.Header().Values("Content-Type"), std::vector<std::string>{"application/json"});

  Response empty;
  empty.WriteHeader(405);
  auto framing = FinalizeResponse("GET", empty);
  EXPECT_FALSE(empty.Header().Has("Content-Type"));
  // A 405 may carry a body, so an empty one is announced as length 0; an unset length would not
  // equal 0u.
  EXPECT_EQ(framing.contentLength, 0u);
}

TEST(FinalizeResponse, NoBodyForHeadAnd204And304) {
  Response head;
  head.Write("abc");
  auto f = FinalizeResponse("HEAD", head);
  EXPECT_FALSE(f.sendBody);
  // HEAD sends nothing but still announces the 3 bytes that a GET would get.
  EXPECT_EQ(f.contentLength, 3u);

  // 101 stands in for the 1xx range. Both framing fields are set beforehand, to show that they are
  // removed on the early return for bodiless statuses too.
  for (int status : {204, 304, 101}) {
    Response res;
    res.Header().Set("Content-Length", "10");
    res.Header().Set("Transfer-Encoding", "chunked");
    res.WriteHeader(status);
    auto framing = FinalizeResponse("GET", res);
    EXPECT_FALSE(framing.sendBody) << status;
    EXPECT_FALSE(res.Header().Has("Content-Length")) << status;
    EXPECT_FALSE(res.Header().Has("Transfer-Encoding")) << status;
  }
}

TEST(FinalizeResponse, TheBodyDecidesTheLengthNotTheHandler) {
  Response res;
  // Deliberately wrong: the 4 bytes written must win over 999, and the field must go, since the
  // length travels in the framing.
  res.Header().Set("Content-Length", "999");
  res.Write("four");
  auto framing = FinalizeResponse("GET", res);
  EXPECT_EQ(framing.contentLength, 4u);
  EXPECT_FALSE(res.Header().Has("Content-Length"));
}

}  // namespace
}  // namespace http
