/*
 * Checks ParseByteRange by value against two body lengths, 10 and 0. One table covers the accepted
 * forms, the unsatisfiable ones and the ignored ones. The second test covers the empty body, where
 * no byte position exists.
 */
#include "lib/http/message/byte_range.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ParseByteRange, AgainstATenByteBody) {
  using K = ByteRange::Kind;
  struct Case {
    std::string_view value;
    K kind;
    std::uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes=0-0", K::Part, 0, 0},
      {"bytes=2-5", K::Part, 2, 5},
      {"bytes=7-", K::Part, 7, 9},
      {"bytes=5-99", K::Part, 5, 9},  // end clamped
      {"bytes=-3", K::Part, 7, 9},
      {"bytes=-30", K::Part, 0, 9},
      {"BYTES=1-2", K::Part, 1, 2},
      {" bytes=1-2 ", K::Part, 1, 2},
      {"bytes=10-", K::Unsatisfiable},
      {"bytes=10-20", K::Unsatisfiable},
      {"bytes=-0", K::Unsatisfiable},
      {"bytes=5-4", K::Whole},  // end before start
      {"bytes=0-1,3-4", K::Whole},  // several: answered whole
      {"items=0-1", K::Whole},
      {"bytes=", K::Whole},
      {"bytes=-", K::Whole},
      {"bytes=a-b", K::Whole},
      {"bytes=1-2x", K::Whole},
      {"bytes=+1-2", K::Whole},
      {"bytes=99999999999999999999-", K::Whole},
      {"bytes 0-1", K::Whole},
      {"", K::Whole},
  };
  for (const auto& c : cases) {
    // Names the Range text in each failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.value);
    const ByteRange range = ParseByteRange(c.value, 10);
    EXPECT_EQ(range.kind, c.kind);
    // The positions mean something only for Part, so the other rows leave them out.
    if (c.kind == K::Part) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

// With size 0 the last position, size - 1, would wrap, so both the open and the suffix form must
// be turned away earlier.
TEST(ParseByteRange, NothingOfAnEmptyBodyCanBeSent) {
  EXPECT_EQ(ParseByteRange("bytes=0-", 0).kind, ByteRange::Kind::Unsatisfiable);
  EXPECT_EQ(ParseByteRange("bytes=-5", 0).kind, ByteRange::Kind::Unsatisfiable);
}

}  // namespace
}  // namespace http
