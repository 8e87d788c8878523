#include <unistd.h>

#include "lib/journal/journal.hpp"
#include "lib/journal/line_reader.hpp"
#include "lib/journal/record.hpp"
#include "lib/journal/replay_table.hpp"

namespace journal {
namespace {

core::Status applyRecord(ReplayTable& table, std::string_view line) {
  auto record = parseRecord(line);
  if (!record) return core::Fail(record.error());
  if (record->kind == Record::Kind::Dirty) {
    table.MarkDirty(record->key);
  } else {
    table.MarkClean(record->key, record->entry);
  }
  return {};
}

}  // namespace

Journal::Replay Journal::load() {
  off_t start = ::lseek(fd_, 0, SEEK_CUR);
  if (start < 0) start = 0;
  ReplayTable table(static_cast<size_t>(lruSize_));
  LineReader reader(fd_);
  Replay replay;
  // A failed read hands back what it had as a line; reading then goes on, and
  // a persisting failure ends replay on the empty text that follows.
  while (std::optional<std::string_view> line = reader.Next()) {
    if (core::Status applied = applyRecord(table, *line); !applied) {
      replay.result = applied;
      break;
    }
  }
  // A last piece without a line feed is an append cut short: not a record.
  if (replay.result && reader.Pending() != 0) replay.tornTailAt = start + reader.Consumed();
  adopt(table);
  return replay;
}

// The table holds at most the LRU's capacity of clean entries, so filling the
// LRU oldest first evicts nothing and leaves the recency order replay built.
void Journal::adopt(const ReplayTable& table) {
  table.ForEachClean([this](std::string_view key, const JournalEntry& entry) {
    pushCleanEntry(key, std::make_shared<const JournalEntry>(entry));
  });
  dirtyMap_.reserve(table.DirtyCount());
  table.ForEachDirty([this](std::string_view key) { dirtyMap_.emplace(key); });
}

}  // namespace journal
