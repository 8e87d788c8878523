#pragma once
// The two record kinds of the journal file, written and parsed.

#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/journal/entry.hpp"

namespace journal {

// "DIRTY <key>\n"
std::string dirtyLog(std::string_view key);
// "CLEAN <key> <size> <checksum>\n"
std::string cleanLog(std::string_view key, const JournalEntry& entry);

struct Record {
  enum class Kind { Dirty, Clean };
  Kind kind;
  std::string_view key;  // views the parsed line
  JournalEntry entry;    // clean records only
};

// The "corrupted record" error of a line that is too short, of another kind,
// or a clean record with fewer than three fields.
const core::Error& ErrCorruptedRecord();

// Parses one line, line feed included. Kind words are matched exactly, the
// separator byte is not examined, and the body is trimmed of white space. A
// number field that is not a decimal int64 fails with "size: ..." or
// "checksum: ...". The checksum keeps the low 32 bits of its number.
core::Result<Record> parseRecord(std::string_view line);

// Refuses keys that would not replay as themselves (see ErrUnrecordableKey).
core::Status checkDirtyKey(std::string_view key);
core::Status checkCleanKey(std::string_view key);

}  // namespace journal
