#include "lib/journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/core/path_error.hpp"
#include "lib/core/plainlog.hpp"
#include "lib/journal/posix_file.hpp"
#include "lib/journal/record.hpp"

namespace journal {
namespace {

// Sizes come from the file as well as from callers; a wild value must wrap
// like the rest of the arithmetic rather than overflow.
int64_t addWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t subtractWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

Journal::Journal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

core::Result<OpenedJournal> NewJournal(int fd, std::string path, std::vector<JournalOption> options) {
  std::shared_ptr<Journal> j(new Journal(fd, std::move(path)));
  for (const JournalOption& option : options) {
    if (core::Status applied = option(*j); !applied) return core::Fail(applied.error());
  }

  // The callback must not keep the journal alive: readers may hold the LRU longer.
  std::weak_ptr<Journal> weak = j;
  auto lru = LRU::New(j->lruSize_, [weak](const std::string&, const JournalEntryPtr& entry) {
    if (auto owner = weak.lock()) owner->size_ = subtractWrapping(owner->size_, entry->Size);
  });
  if (!lru) return core::Fail(core::wrap("failed to initialize LRU: ", lru.error()));
  j->cache_ = *lru;

  Journal::Replay replay = j->load();
  if (!replay.result) {
    core::plainlog::Printf("NewJournal: unable to load journal {}, will reinitialize",
                           replay.result.error().Message());
    // Records appended behind the bad line would be ignored at every later
    // start; rewriting the file from what was replayed keeps them usable.
    if (core::Status compacted = j->compact(); !compacted) {
      core::plainlog::Printf("NewJournal: unable to rewrite journal: {}", compacted.error().Message());
    }
  } else if (replay.tornTailAt) {
    // An append cut short left a piece without a line feed; the next record
    // would be glued onto it and be lost at the next start.
    if (::ftruncate(j->fd_.Get(), *replay.tornTailAt) != 0) {
      core::plainlog::Printf("NewJournal: unable to cut the torn last record: {}",
                             core::PathError("truncate", j->path_, errno).Message());
    }
  }
  // Appends go to the end even on a handle opened without O_APPEND.
  ::lseek(j->fd_.Get(), 0, SEEK_END);
  return OpenedJournal{j, *lru};
}

void Journal::remove(std::string_view key) {
  if (!dirtyMap_.empty()) dirtyMap_.erase(key);
  cache_->Remove(key);
}

// A key is never dirty and clean at once, so a key already dirty needs no
// look in the clean entries. Replay meets such repeats all the time.
void Journal::pushDirtyEntry(std::string_view key) {
  if (dirtyMap_.contains(key)) return;
  cache_->Remove(key);
  dirtyMap_.emplace(key);
}

// A clean key is replaced where it stands rather than removed and added
// again; the state that results is the same, at a fraction of the cost.
void Journal::pushCleanEntry(std::string_view key, JournalEntryPtr entry) {
  if (!dirtyMap_.empty()) dirtyMap_.erase(key);
  size_ = addWrapping(size_, entry->Size);
  JournalEntryPtr replaced;
  if (auto pushedOut = cache_->Add(key, std::move(entry), &replaced)) pushedOut_.push_back(std::move(*pushedOut));
  if (replaced) size_ = subtractWrapping(size_, replaced->Size);
}

core::Status Journal::append(const std::string& record) {
  std::string_view left = record;
  while (!left.empty()) {
    ssize_t n = ::write(fd_.Get(), left.data(), left.size());
    if (n >= 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    core::Error failed = core::PathError("write", path_, errno);
    // Take back the part of the record that did reach the file, so that the
    // next record starts on a line of its own.
    if (size_t written = record.size() - left.size(); written > 0) {
      struct stat st {};
      if (::fstat(fd_.Get(), &st) == 0 && st.st_size >= static_cast<off_t>(written)) {
        ::ftruncate(fd_.Get(), st.st_size - static_cast<off_t>(written));
      }
    }
    return core::Fail(failed);
  }
  return {};
}

core::Status Journal::LogDirty(std::string_view key) {
  if (core::Status ok = checkDirtyKey(key); !ok) return ok;
  std::lock_guard lock(mu_);
  pushDirtyEntry(key);
  if (core::Status written = append(dirtyLog(key)); !written) {
    return core::Fail(core::wrap("journal: failed to persist dirty entry: ", written.error()));
  }
  return {};
}

core::Status Journal::LogClean(std::string_view key, JournalEntry entry) {
  if (core::Status ok = checkCleanKey(key); !ok) return ok;
  std::lock_guard lock(mu_);
  pushCleanEntry(key, std::make_shared<const JournalEntry>(entry));
  if (core::Status written = append(cleanLog(key, entry)); !written) {
    return core::Fail(core::wrap("journal: failed to persist clean entry: ", written.error()));
  }
  return {};
}

void Journal::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  remove(key);
}

bool Journal::IsClean(std::string_view key) { return cache_->Get(key) != nullptr; }

bool Journal::IsDirty(std::string_view key) {
  std::lock_guard lock(mu_);
  return dirtyMap_.contains(key);
}

int64_t Journal::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

core::Status Journal::DiscardCleanEntries() {
  if (cleanEntriesMaxSize_ < 0) return {};
  while (Size() > cleanEntriesMaxSize_) {
    auto oldest = cache_->Oldest();
    if (!oldest) return core::Fail("journal: failed to get oldest cached file");
    Remove(oldest->first);
  }
  return {};
}

core::Status Journal::Regenerate() {
  std::lock_guard lock(mu_);
  return compact();
}

core::Status Journal::Close() {
  std::lock_guard lock(mu_);
  if (!fd_.Valid()) return core::Fail(core::PathError("close", path_, EINVAL));
  if (fd_.Close() != 0) return core::Fail(core::PathError("close", path_, errno));
  return {};
}

}  // namespace journal
