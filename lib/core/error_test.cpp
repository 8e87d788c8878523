/*
 * Checks that wrapping keeps text and cause, and that errors match by identity or kind rather than
 * by wording.
 */
#include "lib/core/error.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndText) {
  static const Error notFound("not found");
  Error e = wrap("open: ", wrap("read: ", notFound));
  EXPECT_EQ(e.Message(), "open: read: not found");
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_EQ(e.Unwrap()->Message(), "read: not found");
  EXPECT_TRUE(e.Is(notFound));
  EXPECT_EQ(e.Root().Message(), "not found");
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  Error a("same text");
  // Equal text still makes a second node, so only the copy below matches `a`.
  Error b("same text");
  EXPECT_FALSE(a.Is(b));
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
}

TEST(ErrorTest, IsMatchesKindAnywhereInChain) {
  Error target = Error::WithKind("bad request", "BadRequest");
  Error other = Error::WithKind("another text", "BadRequest");
  Error wrapped = wrap("rpc: ", other);
  // The match comes from the wrapped cause: the outer error has no kind, and the two texts differ.
  EXPECT_TRUE(wrapped.Is(target));
  EXPECT_FALSE(wrapped.Is(Error::WithKind("x", "Other")));
}

TEST(ErrorTest, ErrnoErrorCarriesSystemText) {
  EXPECT_EQ(ErrnoError("open: ", ENOENT).Message(), "open: No such file or directory");
}

}  // namespace
}  // namespace core
