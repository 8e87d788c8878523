#pragma once
// Shared test helpers: a scratch directory with a journal file in it, and the
// journal's observable state for comparisons.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/journal/journal.hpp"

namespace journal::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "journal-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string journalPath() const { return (path_ / "journal").string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Opens the journal file the way the cache store does.
inline int OpenJournalFile(const std::string& path, int flags = O_RDWR | O_CREAT | O_APPEND) {
  return ::open(path.c_str(), flags | O_CLOEXEC, 0750);
}

inline OpenedJournal MustOpen(const std::string& path, std::vector<JournalOption> options = {}) {
  auto opened = NewJournal(OpenJournalFile(path), path, std::move(options));
  if (!opened) ADD_FAILURE() << "NewJournal: " << opened.error().Message();
  return opened ? std::move(*opened) : OpenedJournal{};
}

// What can be seen of a journal: clean entries least recently used first,
// the dirty ones among the keys asked about, and the byte total.
struct State {
  std::vector<std::pair<std::string, JournalEntry>> clean;
  std::set<std::string> dirty;
  int64_t size = 0;
  friend bool operator==(const State&, const State&) = default;
};

inline void PrintTo(const State& s, std::ostream* os) {
  *os << "{clean:";
  for (const auto& [k, e] : s.clean) *os << " " << ::testing::PrintToString(k) << "=" << e.Size << "/" << e.Checksum;
  *os << "; dirty:";
  for (const auto& k : s.dirty) *os << " " << ::testing::PrintToString(k);
  *os << "; size " << s.size << "}";
}

inline State StateOf(const OpenedJournal& j, const std::set<std::string>& keys) {
  State s;
  for (const std::string& key : j.lru->Keys()) {
    if (JournalEntryPtr e = j.lru->Peek(key)) s.clean.emplace_back(key, *e);
  }
  for (const std::string& key : keys) {
    if (j.journal->IsDirty(key)) s.dirty.insert(key);
  }
  s.size = j.journal->Size();
  return s;
}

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
