#include <unistd.h>

#include <cerrno>

#include "lib/journal/journal.hpp"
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
  char buf[4096];
  std::string carry;     // the start of a line that continues in the next read
  int64_t complete = 0;  // bytes in the complete lines read so far
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0) {
      // A last piece without a line feed is an append cut short: not a record.
      if (carry.empty()) return {};
      return {{}, start + complete};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed read hands back what it had as a line; reading then goes on,
      // and a persisting failure ends replay on the empty text that follows.
      std::string text = std::move(carry);
      carry.clear();
      complete += static_cast<int64_t>(text.size());
      if (core::Status applied = applyRecord(text); !applied) return {applied, std::nullopt};
      continue;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, lf + 1);
      chunk.remove_prefix(lf + 1);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      complete += static_cast<int64_t>(line.size());
      if (core::Status applied = applyRecord(line); !applied) return {applied, std::nullopt};
      carry.clear();
    }
  }
}

}  // namespace journal
