// Holding the clean entries to their limits for good: unlike
// DiscardCleanEntries, which only forgets, Evict records each key it gives
// up as dirty and makes those records durable first, because the caller
// deletes the files next and the journal must never outlive them with a
// clean record.

#include "lib/journal/journal.hpp"
#include "lib/journal/posix_file.hpp"
#include "lib/journal/record.hpp"

namespace journal {

bool Journal::OverLimits() {
  std::lock_guard lock(mu_);
  return !pushedOut_.empty() || (cleanEntriesMaxSize_ >= 0 && size_ > cleanEntriesMaxSize_);
}

core::Result<std::vector<std::string>> Journal::Evict() {
  std::lock_guard lock(mu_);
  std::vector<std::string> evicted;
  std::string records;
  const auto makeDirty = [&](std::string key) {
    pushDirtyEntry(key);
    records += dirtyLog(key);
    evicted.push_back(std::move(key));
  };
  // A pushed-out key that is clean or dirty again belongs to a later fetch.
  for (std::string& key : pushedOut_) {
    if (!dirtyMap_.contains(key) && cache_->Peek(key) == nullptr) makeDirty(std::move(key));
  }
  pushedOut_.clear();
  while (cleanEntriesMaxSize_ >= 0 && size_ > cleanEntriesMaxSize_) {
    auto oldest = cache_->Oldest();
    if (!oldest) break;
    makeDirty(std::move(oldest->first));
  }
  if (records.empty()) return evicted;
  core::Status persisted = append(records);
  if (persisted) persisted = syncFile(fd_.Get(), path_);
  if (!persisted) return core::Fail(core::wrap("journal: failed to persist evictions: ", persisted.error()));
  return evicted;
}

}  // namespace journal
