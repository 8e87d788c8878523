// Serving a stored copy: read the whole file once, parse it, and accept it
// only when its size and CRC-32 match what the journal recorded when the
// file was written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/proxycache/cache_file_reader.hpp"
#include "lib/proxycache/crc32.hpp"
#include "lib/proxycache/file_descriptor.hpp"
#include "lib/proxycache/path_error.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace proxycache {
namespace {

// Reads to the end of the file into one buffer sized from fstat, so a hit
// costs one allocation and, normally, two read calls.
core::Result<std::shared_ptr<const std::string>> readAll(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return core::Fail(pathError("stat", path));
  auto buffer = std::make_shared<std::string>();
  std::size_t filled = 0;
  int readError = 0;
  const auto readUpTo = [&](std::size_t capacity) {
    buffer->resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      while (filled < size) {
        const ssize_t n = ::read(fd, data + filled, size - filled);
        if (n > 0) {
          filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (n < 0) readError = errno;
          break;
        }
      }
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
  if (readError != 0) return core::Fail(pathError("read", path, readError));
  return std::shared_ptr<const std::string>(std::move(buffer));
}

}  // namespace

std::optional<entryContent> ProxyCache::retrieveEntryFromCache(const std::string& uriHash) {
  const journal::JournalEntryPtr entry = LRU->Get(uriHash);
  if (!entry) return std::nullopt;
  // Made only when there is something to say: a hit logs nothing.
  const auto log = [&] { return logger_.WithStr("hash", uriHash); };

  const std::string path = cacheFilePath(uriHash);
  const fileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const auto err = pathError("open", path);
    log().Err(err).Msg("open file");
    return std::nullopt;
  }
  auto bytes = readAll(file.get(), path);
  if (!bytes) {
    log().Err(bytes.error()).Msg("read HTTP response");
    return std::nullopt;
  }
  const std::shared_ptr<const std::string> buffer = *bytes;

  auto parsed = parseCacheFile(buffer);
  if (!parsed) {
    log().Err(parsed.error().error).Msg(parsed.error().inBody ? "read HTTP body" : "read HTTP response");
    return std::nullopt;
  }
  if (entry->Size != static_cast<std::int64_t>(buffer->size())) {
    log().Info().Msgf("size mismatch {} != {}", entry->Size, buffer->size());
    return std::nullopt;
  }
  if (const std::uint32_t checksum = crc32(*buffer); checksum != entry->Checksum) {
    log().Info().Msgf("checksum mismatch {} != {}", entry->Checksum, checksum);
    return std::nullopt;
  }
  return entryContent{std::move(parsed->header), std::move(parsed->storage), parsed->payload};
}

}  // namespace proxycache
