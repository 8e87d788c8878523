#include <unistd.h>

#include "lib/journal/journal.hpp"
#include "lib/journal/line_reader.hpp"
#include "lib/journal/record.hpp"

namespace journal {

core::Status Journal::applyRecord(std::string_view line) {
  auto record = parseRecord(line);
  if (!record) return core::Fail(record.error());
  if (record->kind == Record::Kind::Dirty) {
    pushDirtyEntry(record->key);
  } else {
    pushCleanEntry(record->key, std::make_shared<const JournalEntry>(record->entry));
  }
  return {};
}

Journal::Replay Journal::load() {
  off_t start = ::lseek(fd_, 0, SEEK_CUR);
  if (start < 0) start = 0;
  LineReader reader(fd_);
  // A failed read hands back what it had as a line; reading then goes on, and
  // a persisting failure ends replay on the empty text that follows.
  while (std::optional<std::string_view> line = reader.Next()) {
    if (core::Status applied = applyRecord(*line); !applied) return {applied, std::nullopt};
  }
  // A last piece without a line feed is an append cut short: not a record.
  if (reader.Pending() == 0) return {};
  return {{}, start + reader.Consumed()};
}

}  // namespace journal
