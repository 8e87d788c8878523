#pragma once
// What the journal's tests share (ap_journal_test_support): a scratch
// directory with a journal file in it, a fixture that opens it, and the
// journal's observable state for comparisons.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <ostream>
#include <utility>
#include <vector>

#include "lib/core/read_file.hpp"
#include "lib/journal/journal.hpp"

namespace journal::testing {

using Keys = std::vector<std::string>;

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& Path() const { return path_; }
  std::string JournalPath() const { return (path_ / "journal").string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& content);

// Opens the journal file the way the cache store does.
int OpenJournalFile(const std::string& path, int flags = O_RDWR | O_CREAT | O_APPEND);

OpenedJournal MustOpen(const std::string& path, std::vector<JournalOption> options = {});

// What can be seen of a journal: clean entries least recently used first,
// the dirty ones among the keys asked about, and the byte total.
struct State {
  std::vector<std::pair<std::string, JournalEntry>> clean;
  std::set<std::string> dirty;
  int64_t size = 0;
  friend bool operator==(const State&, const State&) = default;
};

void PrintTo(const State& s, std::ostream* os);

State StateOf(const OpenedJournal& j, const std::set<std::string>& keys);

// A test with a journal file in a scratch directory of its own.
class JournalFileTest : public ::testing::Test {
 protected:
  OpenedJournal open(std::vector<JournalOption> options = {}) {
    return MustOpen(dir_.JournalPath(), std::move(options));
  }
  std::string file() { return core::ReadFile(dir_.JournalPath()).value(); }
  ScratchDir dir_;
};

// Captures the plain process log written while it lives.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) Take();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace journal::testing
