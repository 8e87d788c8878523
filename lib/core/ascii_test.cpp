/*
 * Checks the character helpers at the edges of their ranges and with bytes outside ASCII, which
 * must pass through unchanged or be rejected.
 */
#include "lib/core/ascii.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(AsciiTest, ChangesOnlyAsciiLetters) {
  // The two escaped bytes are one UTF-8 letter, which keeps its case while the ASCII letters
  // around it change.
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x89z"), "content-type \xC3\x89z");
  EXPECT_EQ(AsciiUpper("get \xC3\xA9Z"), "GET \xC3\xA9Z");
  EXPECT_EQ(AsciiUpper('q'), 'Q');
  EXPECT_EQ(AsciiLower('@'), '@');
}

TEST(AsciiTest, ClassifiesBytes) {
  for (unsigned char c : std::string_view("aZ09")) EXPECT_TRUE(IsAsciiAlnum(c)) << c;
  for (unsigned char c : std::string_view("-_ \xC3\xA9")) EXPECT_FALSE(IsAsciiAlnum(c)) << c;
  for (unsigned char c : std::string_view("aZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(IsTokenChar(c)) << c;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={} \t\x7f\x80")) EXPECT_FALSE(IsTokenChar(c)) << c;
  // Tested on its own because a view built from a literal stops at the first NUL.
  EXPECT_FALSE(IsTokenChar('\0'));
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('%'), -1);
}

TEST(AsciiTest, TrimsBlanksAtBothEndsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  // Only spaces and tabs count as blanks, so line ends stay.
  EXPECT_EQ(TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks(""), "");
}

}  // namespace
}  // namespace core
