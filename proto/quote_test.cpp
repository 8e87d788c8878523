/*
 * Pins Quote to exact texts, from plain words to control bytes, invalid UTF-8 and invisible
 * characters, each row with its full quoted form.
 */
#include "proto/quote.hpp"

#include <gtest/gtest.h>

namespace proto {
namespace {

TEST(QuoteTest, EscapesWhatCannotBeSeen) {
  // The sized constructor keeps the leading NUL byte, which would otherwise end the text at once.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"GET", R"("GET")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 as is
      {"\xff\xc3", R"("\xff\xc3")"},                                  // not UTF-8
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u2028\ufeff")"},  // invisible characters
      {"application/json; charset=utf-8", R"("application/json; charset=utf-8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace proto
