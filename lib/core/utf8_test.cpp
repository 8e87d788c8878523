/*
 * Decodes one sequence per row: valid ones of each length up to U+10FFFF, then malformed ones of
 * several kinds.
 */
#include "lib/core/utf8.hpp"

#include <gtest/gtest.h>

namespace core::utf8 {
namespace {

TEST(Utf8Test, DecodesByTheStrictRules) {
  // The x after \xc3\xa9 shows that Decode stops where the sequence ends. \xf4\x8f\xbf\xbf and
  // \xf4\x90\x80\x80 lie on either side of the 0x8F bound for the second byte.
  const struct {
    std::string in;
    bool valid;
    char32_t value;
    std::size_t width;
  } cases[] = {
      {"a", true, U'a', 1},
      {"\xc3\xa9x", true, 0xE9, 2},
      {"\xe2\x82\xac", true, 0x20AC, 3},
      {"\xf0\x9f\x98\x80", true, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
      {"\xc0\xaf", false, 0, 1},          // overlong
      {"\xe0\x80\xaf", false, 0, 1},      // overlong
      {"\xf0\x80\x80\xaf", false, 0, 1},  // overlong
      {"\xed\xa0\x80", false, 0, 1},      // surrogate
      {"\xf4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xe2\x82", false, 0, 1},          // cut short
      {"\x80", false, 0, 1},              // continuation byte first
      {"\xff", false, 0, 1},
  };
  for (const auto& c : cases) {
    const Rune r = Decode(c.in);
    EXPECT_EQ(r.valid, c.valid) << c.in;
    EXPECT_EQ(r.width, c.width) << c.in;
    // Refused rows are judged by validity and by the width of 1 that lets a caller step on.
    if (c.valid) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
  }
}

}  // namespace
}  // namespace core::utf8
