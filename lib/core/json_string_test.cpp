/*
 * Runs a table of inputs through AppendJSONString and compares the whole output, quotes included,
 * in both escape modes.
 */
#include "lib/core/json_string.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

// Exact bytes for both escapes: log lines and administration answers are
// read by programs that compare them.
TEST(JSONStringTest, WritesEachFormExactly) {
  const struct {
    std::string in;
    JSONEscape escape;
    std::string want;
  } cases[] = {
      {"", JSONEscape::kPlain, R"("")"},
      {"plain text", JSONEscape::kPlain, R"("plain text")"},
      {"say \"hi\" C:\\dir", JSONEscape::kPlain, R"("say \"hi\" C:\\dir")"},
      {"\b\f\n\r\t", JSONEscape::kPlain, R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), JSONEscape::kPlain, "\"\\u0000\\u0001\\u001b\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", JSONEscape::kPlain, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", JSONEscape::kPlain, R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", JSONEscape::kPlain, R"("\ufffd\ufffd\ufffd")"},
      {"<a>&\xe2\x80\xa8\xe2\x80\xa9", JSONEscape::kPlain, "\"<a>&\xe2\x80\xa8\xe2\x80\xa9\""},
      {"<a>&\xe2\x80\xa8\xe2\x80\xa9", JSONEscape::kHTMLSafe, R"("\u003ca\u003e\u0026\u2028\u2029")"},
      {"a\xff\n<", JSONEscape::kHTMLSafe, R"("a\ufffd\n\u003c")"},
  };
  for (const auto& c : cases) {
    // Text already in the string shows that the call appends and does not overwrite.
    std::string out = "v:";
    AppendJSONString(out, c.in, c.escape);
    EXPECT_EQ(out, "v:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace core
