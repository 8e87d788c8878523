// The block reader behind replay: wherever the blocks happen to end, it must
// hand out the same lines and find the same torn tail.

#include "lib/journal/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/journal/test_support.hpp"

namespace journal {
namespace {

using namespace journal::testing;

struct Split {
  std::vector<std::string> lines;
  int64_t consumed = 0;
  size_t pending = 0;
  friend bool operator==(const Split&, const Split&) = default;
};

void PrintTo(const Split& s, std::ostream* os) {
  *os << ::testing::PrintToString(s.lines) << " consumed " << s.consumed << " pending " << s.pending;
}

// What any reader must produce: every line up to its line feed, and the rest.
Split expectedSplit(const std::string& content) {
  Split want;
  size_t start = 0;
  for (size_t lf = content.find('\n'); lf != std::string::npos; lf = content.find('\n', start)) {
    want.lines.push_back(content.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  want.consumed = static_cast<int64_t>(start);
  want.pending = content.size() - start;
  return want;
}

Split readAll(int fd, size_t blockSize) {
  LineReader reader(fd, blockSize);
  Split got;
  while (auto line = reader.Next()) got.lines.emplace_back(*line);
  got.consumed = reader.Consumed();
  got.pending = reader.Pending();
  return got;
}

struct FileCase {
  std::string name;
  std::string content;
};

const FileCase kFiles[] = {
    {"empty", ""},
    {"one line", "DIRTY a\n"},
    {"torn last line", "CLEAN a 1 2\nDIRTY b\nCLEAN c 3"},
    {"blank lines", "\n\nDIRTY a\n\n"},
    {"a line longer than several blocks", "DIRTY a\nCLEAN " + std::string(100, 'k') + " 7 8\nDIRTY b\n"},
    {"a torn line longer than several blocks", "DIRTY a\nCLEAN " + std::string(100, 'k')},
};

// Every block size from one byte to beyond the file puts a block boundary at
// each position: inside a record, just before and just after its line feed,
// and in the torn last piece.
TEST(LineReader, SplitsAlikeWhereverTheBlocksEnd) {
  for (const FileCase& file : kFiles) {
    ScratchDir dir;
    WriteFile(dir.JournalPath(), file.content);
    const Split want = expectedSplit(file.content);
    for (size_t blockSize = 1; blockSize <= file.content.size() + 2; ++blockSize) {
      int fd = ::open(dir.JournalPath().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(readAll(fd, blockSize), want) << file.name << ", block of " << blockSize;
      ::close(fd);
    }
  }
}

TEST(LineReader, StartsAtTheCurrentPosition) {
  ScratchDir dir;
  WriteFile(dir.JournalPath(), "DIRTY a\nDIRTY b\nDIR");
  int fd = ::open(dir.JournalPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
  EXPECT_EQ(readAll(fd, 4), (Split{{"DIRTY b\n"}, 8, 3}));
  ::close(fd);
}

// A read that keeps failing (a directory cannot be read) yields the empty
// text as a line, which replay then refuses as a corrupted record.
TEST(LineReader, AFailedReadHandsBackWhatItHadAsALine) {
  ScratchDir dir;
  int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 16);
  auto line = reader.Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "");
  ::close(fd);
}

}  // namespace
}  // namespace journal
