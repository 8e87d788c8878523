// Serving a stored copy: read the whole file once, parse it, and accept it
// only when its size and CRC-32 match what the journal recorded when the
// file was written. A file too large to hold in memory is opened instead and
// checked in pieces (stored_file.hpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/core/file_descriptor.hpp"
#include "lib/core/mapped_buffer.hpp"
#include "lib/core/path_error.hpp"
#include "lib/proxycache/cache_file_reader.hpp"
#include "lib/proxycache/cache_store.hpp"
#include "lib/proxycache/crc32.hpp"
#include "lib/proxycache/file_identity.hpp"
#include "lib/proxycache/local_errors.hpp"
#include "lib/proxycache/read_at.hpp"

namespace proxycache {
namespace {

struct FileRead {
  std::shared_ptr<const std::string> bytes;
  // The file's identity when it did not change while it was read, so that
  // later hits can tell whether they would read the same bytes.
  std::optional<FileIdentity> unchangedFile;
};

struct ReadFailure {
  core::Error error;
  int errnum;
};

// Reads to the end of the file into one buffer sized from fstat, so a hit
// costs one allocation and, normally, two read calls.
std::expected<FileRead, ReadFailure> readAll(int fd, const std::string& path) {
  // The clock that stamps file changes, read before the file is: see below.
  struct timespec before {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int errnum = errno;
    return std::unexpected(ReadFailure{core::PathError("stat", path, errnum), errnum});
  }
  auto buffer = std::make_shared<std::string>();
  std::size_t filled = 0;
  int readError = 0;
  const auto readUpTo = [&](std::size_t capacity) {
    buffer->resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      const ReadAtResult read = readAt(fd, data + filled, size - filled, static_cast<off_t>(filled));
      filled += read.filled;
      readError = read.error;
      return filled;
    });
  };
  // One byte more than the size shows whether the file grew since fstat;
  // the size check that follows judges what was read.
  std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
  readUpTo(capacity);
  while (readError == 0 && filled == capacity) {
    capacity *= 2;
    readUpTo(capacity);
  }
  if (readError != 0) return std::unexpected(ReadFailure{core::PathError("read", path, readError), readError});
  // A change made after this read moves the change time past `before`, so a
  // file last changed before that moment cannot change unnoticed; one
  // changed within the same clock tick could, and is not vouched for.
  std::optional<FileIdentity> identity = identityOf(info);
  const bool settled = info.st_ctim.tv_sec < before.tv_sec ||
                       (info.st_ctim.tv_sec == before.tv_sec && info.st_ctim.tv_nsec < before.tv_nsec);
  if (!settled || identityOfOpenFile(fd) != identity) identity.reset();
  return FileRead{std::move(buffer), identity};
}

core::Error unavailable(const core::Error& cause) {
  return core::wrap(cause.Message() + ": ", ErrCopyUnavailable);
}

}  // namespace

const core::Error ErrCopyUnavailable("the cached copy cannot be read for now");

core::Result<ContentPtr> CacheStore::retrieveEntryFromCache(const std::string& uriHash) {
  const journal::JournalEntryPtr entry = lru_->Get(uriHash);
  if (!entry) {
    copies_.Forget(uriHash);
    return nullptr;
  }
  // Made only when there is something to say: a hit logs nothing.
  const auto log = [&] { return logger_.WithStr("hash", uriHash); };

  const std::string path = CacheFilePath(uriHash);
  if (entry->Size > kVerifiedCopyMaxBytes) {
    auto opened = StoredFile::Open(path, *entry, damageHandler(uriHash, *entry));
    if (!opened) {
      logFault(log(), opened.error());
      if (opened.error().transient) return core::Fail(unavailable(*opened.error().error));
      return nullptr;
    }
    auto content = std::make_shared<entryContent>();
    content->Header = (*opened)->Header();
    content->File = std::move(*opened);
    return content;
  }
  const core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    const int errnum = errno;
    const auto err = core::PathError("open", path, errnum);
    log().Err(err).Msg("open file");
    if (isTransientLocalError(errnum)) return core::Fail(unavailable(err));
    return nullptr;
  }
  auto read = readAll(file.Get(), path);
  if (!read) {
    log().Err(read.error().error).Msg("read HTTP response");
    if (isTransientLocalError(read.error().errnum)) return core::Fail(unavailable(read.error().error));
    return nullptr;
  }
  const std::shared_ptr<const std::string> buffer = read->bytes;

  auto parsed = parseCacheFile(buffer);
  if (!parsed) {
    log().Err(parsed.error().error).Msg(parsed.error().inBody ? "read HTTP body" : "read HTTP response");
    return nullptr;
  }
  if (entry->Size != static_cast<std::int64_t>(buffer->size())) {
    log().Info().Msgf("size mismatch {} != {}", entry->Size, buffer->size());
    return nullptr;
  }
  if (const std::uint32_t checksum = crc32(*buffer); checksum != entry->Checksum) {
    log().Info().Msgf("checksum mismatch {} != {}", entry->Checksum, checksum);
    return nullptr;
  }
  entryContent verified{std::move(parsed->header), std::move(parsed->storage), parsed->payload};
  // A large copy that will be kept for good moves to a mapping of its own,
  // which the server may send by reference. Not every copy: fresh pages
  // cost far more than the reused heap the file was read into (over 1 ms a
  // MiB on some virtual machines, against 0.07 ms for the read itself), so
  // only a copy kept while the copies fit their budget pays it, once for
  // its many hits; past the budget copies replace one another and stay in
  // the heap.
  if (read->unchangedFile && verified.Payload.size() >= core::kWorthMappingBytes &&
      copies_.HasRoomFor(entry->Size)) {
    auto mapping = std::make_shared<core::MappedBuffer>();
    mapping->Reserve(verified.Payload.size());
    verified.Payload.copy(mapping->Data(), verified.Payload.size());
    mapping->Resize(verified.Payload.size());
    verified.Payload = mapping->View();
    verified.storage = std::move(mapping);
    verified.PayloadMapped = true;
  }
  auto content = std::make_shared<const entryContent>(std::move(verified));
  if (read->unchangedFile) copies_.Keep(uriHash, *entry, *read->unchangedFile, content);
  return content;
}

core::Result<entryContent> CacheStore::WrittenEntry(const std::string& key,
                                                    StoredFile::WrittenFile written) {
  const journal::JournalEntry entry = written.entry;
  auto file = StoredFile::Written(std::move(written), damageHandler(key, entry));
  if (!file) {
    logFault(logger_.WithStr("hash", key), file.error());
    return core::Fail(file.error().error ? *file.error().error : core::Error(file.error().message));
  }
  entryContent content;
  content.Header = (*file)->Header();
  content.File = std::move(*file);
  return content;
}

void CacheStore::logFault(const slog::Logger& log, const CopyFault& fault) {
  if (fault.error) {
    log.Err(*fault.error).Msg(fault.message);
  } else {
    log.Info().Msg(fault.message);
  }
}

StoredFile::DamageHandler CacheStore::damageHandler(const std::string& uriHash, journal::JournalEntry entry) {
  return [weak = weak_from_this(), uriHash, entry](const CopyFault& fault) {
    auto self = weak.lock();
    if (!self) return;
    logFault(self->logger_.WithStr("hash", uriHash), fault);
    // Only while the journal still vouches for the copy that was read: a
    // fetch may have stored a new one since.
    const journal::JournalEntryPtr current = self->lru_->Peek(uriHash);
    if (!current || *current != entry) return;
    if (auto marked = self->journal_->LogDirty(uriHash); !marked) {
      self->logger_.WithStr("hash", uriHash).Warn().Err(marked.error()).Msg("journal entry not marked as dirty");
    }
  };
}

ContentPtr CacheStore::FindVerifiedCopy(const std::string& uriHash) {
  const journal::JournalEntryPtr entry = lru_->Get(uriHash);
  if (!entry) return nullptr;
  return copies_.Find(uriHash, *entry, CacheFilePath(uriHash));
}

bool CacheStore::HoldsClean(const std::string& uriHash) const {
  return lru_->Peek(uriHash) != nullptr;
}

}  // namespace proxycache
