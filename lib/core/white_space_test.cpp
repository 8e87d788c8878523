#include "lib/core/white_space.hpp"

#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\rk\r\n", "k"},
      {"\u00A0\u3000k\u2003\u0085", "k"},
      {"\u205Fa b\u202F", "a b"},
      {"k\u200B", "k\u200B"},  // zero-width space is not white space
      {"\xE3\x80", "\xE3\x80"},  // a cut multi-byte character stays
      {"\u2029\u2028", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core
