/*
 * Turns journal files into states that tests can compare: a scratch directory supplies the path,
 * WriteFile plants raw content, MustOpen replays it and StateOf reads the result back, which
 * PrintTo spells out when a comparison fails. A failed open is recorded as a nonfatal failure and
 * yields an empty OpenedJournal, so callers check it before use.
 */
#include "lib/journal/test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "lib/core/read_file.hpp"

namespace journal::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "journal-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() { std::filesystem::remove_all(path_); }

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The stream is flushed and closed on return, before a caller opens the journal.
  out << content;
}

int OpenJournalFile(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0750); }

OpenedJournal MustOpen(const std::string& path, std::vector<JournalOption> options) {
  auto opened = NewJournal(OpenJournalFile(path), path, std::move(options));
  if (!opened) ADD_FAILURE() << "NewJournal: " << opened.error().Message();
  return opened ? std::move(*opened) : OpenedJournal{};
}

void PrintTo(const State& s, std::ostream* os) {
  *os << "{clean:";
  for (const auto& [k, e] : s.clean) *os << " " << ::testing::PrintToString(k) << "=" << e.Size << "/" << e.Checksum;
  *os << "; dirty:";
  for (const auto& k : s.dirty) *os << " " << ::testing::PrintToString(k);
  *os << "; size " << s.size << "}";
}

State StateOf(const OpenedJournal& j, const std::set<std::string>& keys) {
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

}  // namespace journal::testing
