#include <unistd.h>

#include "lib/journal/journal.hpp"
#include "lib/journal/line_reader.hpp"
#include "lib/journal/record.hpp"
#include "lib/journal/replay_pipeline.hpp"
#include "lib/journal/replay_table.hpp"

namespace journal {

Journal::Replay Journal::load() {
  off_t start = ::lseek(fd_.Get(), 0, SEEK_CUR);
  if (start < 0) start = 0;
  ReplayTable table(static_cast<size_t>(lruSize_));
  ReplayPipeline pipeline(table);
  LineReader reader(fd_.Get());
  Replay replay;
  for (;;) {
    std::optional<std::string_view> line = reader.NextBuffered();
    if (!line) {
      // Reading on may move the buffer that the waiting records' keys view.
      pipeline.Drain();
      // A failed read hands back what it had as a line; reading then goes on,
      // and a persisting failure ends replay on the empty text that follows.
      line = reader.Next();
      if (!line) break;
    }
    core::Result<Record> record = parseRecord(*line);
    if (!record) {
      replay.result = core::Fail(record.error());
      break;
    }
    pipeline.Push(*record);
  }
  pipeline.Drain();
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
