/*
 * Opens real descriptors on /dev/null and asks the kernel whether they are still open, so an
 * actual close is seen, not just the wrapper's own state.
 */
#include "lib/core/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace core {
namespace {

// F_GETFD only reads the descriptor's flags and fails once the number is closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, ClosesOnceWhereverOwnershipEnds) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor first(raw);
    FileDescriptor second(std::move(first));
    // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves behind is under test.
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  FileDescriptor target(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int replaced = target.Get();
  FileDescriptor source(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = source.Get();
  target = std::move(source);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_EQ(target.Get(), kept);
  EXPECT_EQ(target.Close(), 0);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_FALSE(target.Valid());
  // The first Close() left -1 behind, so close(2) is now given -1 and fails with EBADF.
  EXPECT_EQ(target.Close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace core
