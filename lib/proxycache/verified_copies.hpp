#pragma once
// Copies of cache files that were read and verified, kept in memory under a
// byte budget so that a hit of a popular asset costs neither a disk read nor
// a trip to the disk pool. A copy is served only while the journal still
// holds the entry it was verified against and the file on disk is still the
// one that was read (same inode, size, modification and change time): an
// invalidation, a fetch or an outside delete, truncation or rewrite of the
// file ends it, and the next lookup reads the file again.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/journal/entry.hpp"
#include "lib/proxycache/entry_content.hpp"
#include "lib/proxycache/file_identity.hpp"

namespace proxycache {

class VerifiedCopies {
 public:
  // Files larger than `maxCopyBytes` are never kept; the copies together
  // stay within `budgetBytes`, the least recently served going first.
  VerifiedCopies(std::int64_t budgetBytes, std::int64_t maxCopyBytes)
      : budgetBytes_(budgetBytes), maxCopyBytes_(maxCopyBytes) {}

  // The copy of `key` when it was verified against `journalEntry` and the
  // file at `path` is still the one read then; a copy that fails either
  // check is dropped. One statx of `path`; no other file access.
  std::shared_ptr<const entryContent> Find(std::string_view key, const journal::JournalEntry& journalEntry,
                                           const std::string& path);

  // Keeps `content`, read from a file of identity `file` whose size and
  // checksum matched `journalEntry`, when it fits.
  void Keep(std::string_view key, const journal::JournalEntry& journalEntry, const FileIdentity& file,
            std::shared_ptr<const entryContent> content);

  void Forget(std::string_view key);

  // True when a copy of `bytes` would be kept without letting another go:
  // the copies in use fit the budget, so a copy made now is likely to serve
  // many hits.
  bool HasRoomFor(std::int64_t bytes) const;

  std::int64_t BytesHeld() const;

 private:
  struct Copy {
    journal::JournalEntry verifiedAgainst;
    FileIdentity file;
    std::shared_ptr<const entryContent> content;
    std::list<std::string>::iterator recency;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using CopyMap = std::unordered_map<std::string, Copy, KeyHash, std::equal_to<>>;

  void eraseLocked(CopyMap::iterator it);

  const std::int64_t budgetBytes_;
  const std::int64_t maxCopyBytes_;
  mutable std::mutex mu_;
  CopyMap copies_;
  // Most recently served first.
  std::list<std::string> recency_;
  std::int64_t bytes_ = 0;
};

}  // namespace proxycache
