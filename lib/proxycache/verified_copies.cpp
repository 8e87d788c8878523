/*
 * Keeps copies in a hash map and their keys in a recency list, with a running byte total; one
 * mutex guards all three. Keep puts a copy at the list's front after evicting from its back, and
 * Find moves a matching copy to the front. Callers share ownership, so content they hold outlives
 * its eviction.
 */
#include "lib/proxycache/verified_copies.hpp"

namespace proxycache {

std::shared_ptr<const entryContent> VerifiedCopies::Find(std::string_view key,
                                                         const journal::JournalEntry& journalEntry,
                                                         const std::string& path) {
  std::shared_ptr<const entryContent> content;
  FileIdentity expected;
  {
    std::lock_guard lock(mu_);
    auto it = copies_.find(key);
    if (it == copies_.end()) return nullptr;
    if (it->second.verifiedAgainst != journalEntry) {
      eraseLocked(it);
      return nullptr;
    }
    content = it->second.content;
    expected = it->second.file;
    // Splicing moves the node without invalidating the iterator stored in the copy, which
    // eraseLocked relies on.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
  }
  // Outside the lock: other hits need not wait for this one's statx.
  if (identityOfPath(path) != expected) {
    Forget(key);
    return nullptr;
  }
  return content;
}

void VerifiedCopies::Keep(std::string_view key, const journal::JournalEntry& journalEntry,
                          const FileIdentity& file, std::shared_ptr<const entryContent> content) {
  if (journalEntry.Size > maxCopyBytes_ || journalEntry.Size > budgetBytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = copies_.find(key); it != copies_.end()) eraseLocked(it);
  // The size check above guarantees that emptying the list makes enough room. With a budget of 300
  // and 300 held, adding 100 evicts until at most 200 remain.
  while (bytes_ + journalEntry.Size > budgetBytes_ && !recency_.empty()) {
    eraseLocked(copies_.find(recency_.back()));
  }
  recency_.emplace_front(key);
  copies_.emplace(std::string(key), Copy{journalEntry, file, std::move(content), recency_.begin()});
  bytes_ += journalEntry.Size;
}

void VerifiedCopies::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = copies_.find(key); it != copies_.end()) eraseLocked(it);
}

bool VerifiedCopies::HasRoomFor(std::int64_t bytes) const {
  std::lock_guard lock(mu_);
  return bytes <= maxCopyBytes_ && bytes_ + bytes <= budgetBytes_;
}

std::int64_t VerifiedCopies::BytesHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// The caller holds mu_. The list node goes first because its iterator lives in the map element
// that the last line destroys.
void VerifiedCopies::eraseLocked(CopyMap::iterator it) {
  bytes_ -= it->second.verifiedAgainst.Size;
  recency_.erase(it->second.recency);
  copies_.erase(it);
}

}  // namespace proxycache
