#include "lib/core/mapped_buffer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/core/file_descriptor.hpp"

namespace core {
namespace {

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

void fill(MappedBuffer& buffer, std::string_view bytes) {
  buffer.Reserve(bytes.size());
  bytes.copy(buffer.Data(), bytes.size());
  buffer.Resize(bytes.size());
}

TEST(MappedBufferTest, GrowingAndMovingKeepTheContent) {
  MappedBuffer buffer;
  EXPECT_EQ(buffer.View(), "");
  const std::string first = pattern(5000, 'a');
  fill(buffer, first);
  EXPECT_GE(buffer.Capacity(), first.size());

  buffer.Reserve(3 << 20);  // moves the mapping, most likely
  EXPECT_EQ(buffer.View(), first);

  MappedBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.View(), first);
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves behind is under test.
  EXPECT_EQ(buffer.Data(), nullptr);
  MappedBuffer assigned;
  fill(assigned, "replaced");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.View(), first);
}

// The reason the type exists: pages handed to the kernel by reference keep
// their bytes after the buffer is gone, whatever is allocated and written
// next. Heap memory fails this as soon as the allocator reuses the pages.
TEST(MappedBufferTest, PagesGivenByReferenceKeepTheirBytesAfterTheBufferGoes) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
  const std::size_t size = 16 * 4096;  // a default pipe's capacity
  const std::string original = pattern(size, 'x');
  {
    MappedBuffer buffer;
    fill(buffer, original);
    iovec piece{buffer.Data(), buffer.Size()};
    ASSERT_EQ(::vmsplice(writeEnd.Get(), &piece, 1, 0), static_cast<ssize_t>(size));
  }
  std::vector<MappedBuffer> next(8);
  for (auto& buffer : next) fill(buffer, pattern(size, '0'));

  std::string received(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(readEnd.Get(), received.data() + got, size - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, original);
}

}  // namespace
}  // namespace core
