/*
 * Compares whole messages, reason text included, for two errno values.
 */
#include "lib/core/path_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace core {
namespace {

TEST(PathErrorTest, NamesCallPathAndReason) {
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).Message(), "open /x/y: No such file or directory");
  // An empty path keeps both separators, hence the space before the colon.
  EXPECT_EQ(PathError("sync", "", EIO).Message(), "sync : Input/output error");
}

}  // namespace
}  // namespace core
