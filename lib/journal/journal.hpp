#pragma once
// The cache's index: which keys have a good copy on disk (clean, with the
// JournalEntry a good copy matches) and which must be fetched again (dirty),
// kept in memory and mirrored in an append-only journal file of one record
// per line:
//
//   DIRTY <key>\n
//   CLEAN <key> <size> <checksum>\n
//
// The last record for a key decides. Clean entries live in a bounded LRU
// (shared with readers that look entries up without the journal's lock);
// dirty keys in an unbounded set.
//
// Usage:
//   int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0750);
//   auto opened = journal::NewJournal(fd, path, {journal::WithLRUSize(25000),
//                                                journal::WithCleanEntriesMaxSize(2147483647)});
//   if (!opened) return core::Fail(core::wrap("failed to initialize journal: ", opened.error()));
//   auto [journal, lru] = std::move(*opened);
//   journal->LogDirty(key);  ...  journal->LogClean(key, {.Size = n, .Checksum = crc});
//   if (journal::JournalEntryPtr e = lru->Get(key)) { /* clean, verify e->Size, e->Checksum */ }
//
// All operations block on file I/O: call them from a disk thread, not an I/O thread.

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/journal/entry.hpp"
#include "lib/journal/key_hash.hpp"
#include "lib/journal/lru.hpp"
#include "lib/journal/options.hpp"

namespace journal {

// Wrapped by the error LogDirty/LogClean return for a key that no record can
// carry: a line feed anywhere, white space at either end, or (clean records)
// a space or an empty key. Nothing changes when a key is refused.
const core::Error& ErrUnrecordableKey();

struct OpenedJournal;
class ReplayTable;

class Journal {
 public:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Marks key dirty (it leaves the clean entries) and appends its record.
  // A failed append returns "journal: failed to persist dirty entry: %w"; the
  // in-memory change stays.
  core::Status LogDirty(std::string_view key);
  // Makes key clean with entry as the most recently used clean entry and
  // appends its record; "journal: failed to persist clean entry: %w" on a
  // failed append, the in-memory change staying.
  core::Status LogClean(std::string_view key, JournalEntry entry);
  // Forgets key (clean or dirty). Writes nothing; the file learns at Regenerate.
  void Remove(std::string_view key);
  // A lookup in the clean-entry LRU (counts as a use); does not take the journal's lock.
  bool IsClean(std::string_view key);
  bool IsDirty(std::string_view key);
  // Sum of the sizes of the clean entries, in bytes.
  int64_t Size();
  // Forgets least recently used clean entries until Size() fits the byte
  // budget. Writes nothing. "journal: failed to get oldest cached file" when
  // over budget with no clean entry left.
  core::Status DiscardCleanEntries();
  // Whether Evict has work: clean entries beyond the byte budget, or keys
  // that the entry bound pushed out of the clean entries since.
  bool OverLimits();
  // Makes dirty the least recently used clean entries until the rest fit the
  // byte budget, and the keys the entry bound pushed out that are still
  // neither clean nor dirty; appends their dirty records with one write and
  // flushes the file to stable storage. Returns those keys: only now may
  // their files go, so that after a crash no clean record stands for a file
  // that was deleted. "journal: failed to persist evictions: %w" when the
  // records cannot be written or flushed: their files must then stay (the
  // keys stay dirty in memory, for the clean-up to deal with).
  core::Result<std::vector<std::string>> Evict();
  // Rewrites the file as a snapshot of the state: dirty keys in byte order,
  // then clean entries least recently used first. The snapshot goes to a
  // temporary file beside the journal, is flushed, and renamed over it, so a
  // crash leaves either the old or the new content. Errors: "Create: %w",
  // "Write: %w", "Sync: %w", "Rename: %w"; on failure the old file stays in use.
  core::Status Regenerate();
  // Closes the file; the platform's invalid-argument error when already closed.
  core::Status Close();

 private:
  friend core::Result<OpenedJournal> NewJournal(int, std::string, std::vector<JournalOption>);
  friend JournalOption WithLRUSize(int64_t);
  friend JournalOption WithCleanEntriesMaxSize(int64_t);

  Journal(int fd, std::string path);

  // Replays the file from its current position. tornTailAt is set to the end
  // of the last complete line when the file ends in a piece without a line feed.
  struct Replay {
    core::Status result;
    std::optional<int64_t> tornTailAt;
  };
  Replay load();
  // Takes over the state replay built; the journal holds nothing yet.
  void adopt(const ReplayTable& table);
  std::string generateSnapshot();
  core::Status compact();  // Regenerate's work; mu held or not yet shared

  // Primitives: mu held, or during replay before the journal is shared.
  void remove(std::string_view key);
  void pushDirtyEntry(std::string_view key);
  void pushCleanEntry(std::string_view key, JournalEntryPtr entry);
  core::Status append(const std::string& record);

  core::FileDescriptor fd_;  // closed here unless Close already did
  const std::string path_;
  std::mutex mu_;
  std::shared_ptr<LRU> cache_;
  int64_t size_ = 0;
  boost::unordered_flat_set<std::string, KeyHash, std::equal_to<>> dirtyMap_;
  // Keys the entry bound pushed out of cache_ whose files are still on disk
  // under a clean record; Evict hands them on.
  std::vector<std::string> pushedOut_;
  int64_t cleanEntriesMaxSize_ = defaultCleanEntriesMaxSize;
  int64_t lruSize_ = defaultLRUSize;
};

struct OpenedJournal {
  std::shared_ptr<Journal> journal;
  // The clean-entry LRU, for readers: Get (a use), Peek, Oldest, Keys. Change
  // it only through the journal, which keeps Size() in step.
  std::shared_ptr<LRU> lru;
};

// Takes ownership of fd, an open journal file positioned at its start (opened
// for reading and appending), and path, the file's name, used for compaction.
// Applies the options in order (a failing option's error is returned as is),
// creates the clean-entry LRU ("failed to initialize LRU: %w" when the
// capacity is below 1) and replays the file. A replay error does not fail:
// it is reported on the plain process log and the file is compacted from the
// state replayed so far. A torn last line (no line feed) is cut off. On
// failure fd is closed.
core::Result<OpenedJournal> NewJournal(int fd, std::string path, std::vector<JournalOption> options = {});

}  // namespace journal
