#include "lib/core/quote.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

bool aboveLatin1(char32_t r) { return r > 0xFF; }

// Exact bytes, since log lines and error answers are compared by their
// readers: every escape form and both choices of each style switch.
TEST(QuoteTest, WritesEachFormExactly) {
  const QuoteStyle asIs{};
  const QuoteStyle replacing{.replaceInvalidUtf8 = true};
  const QuoteStyle escaping{.escapeCharacter = aboveLatin1};
  const struct {
    std::string in;
    QuoteStyle style;
    std::string want;
  } cases[] = {
      {"", asIs, R"("")"},
      {"plain", asIs, R"("plain")"},
      {"a\"b\\c", asIs, R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", asIs, R"("\a\b\f\n\r\t\v")"},
      {"\n\t\x01\x7f", asIs, R"("\n\t\x01\x7f")"},
      {std::string("\0\x1b\x1f", 3), asIs, R"("\x00\x1b\x1f")"},
      {"\xC3\xA9", asIs, "\"\xC3\xA9\""},
      {"\xC3(", asIs, R"("\xc3(")"},
      {"\xff\xc3", asIs, R"("\xff\xc3")"},
      {"\xed\xa0\x80", asIs, R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"\xff\xc3", replacing, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a\xC3\xA9\xe2\x80\xa8\xf0\x9f\x98\x80", escaping, "\"a\xC3\xA9\\u2028\\U0001f600\""},
      {"\xff", escaping, R"("\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in, c.style), c.want) << c.in;
    std::string appended = "x=";
    AppendQuoted(appended, c.in, c.style);
    EXPECT_EQ(appended, "x=" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace core
