/*
 * Writes files into a temporary directory made afresh for each test, reads them back and checks
 * both contents and error texts.
 */
#include "lib/core/read_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace core {
namespace {

class ReadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/read-file-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(ReadFileTest, ReturnsEveryByte) {
  // Larger than one read, with bytes that text handling would mangle.
  std::string content(200 * 1024, 'a');
  content[5] = '\0';
  // Offset 71680 lies past the first 65536-byte piece, so this byte comes from a later read.
  content[70 * 1024] = '\n';
  content.back() = '\xff';
  std::ofstream(dir_ + "/f", std::ios::binary) << content;
  EXPECT_EQ(ReadFile(dir_ + "/f").value(), content);

  std::ofstream(dir_ + "/empty").flush();
  EXPECT_EQ(ReadFile(dir_ + "/empty").value(), "");
}

// A directory can be opened read-only but fails at read with EISDIR, which reaches the second kind
// of message without a faulty disk.
TEST_F(ReadFileTest, SaysWhichCallFailedOnWhichPath) {
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: No such file or directory"},
      {dir_, "read " + dir_ + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto read = ReadFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace core
