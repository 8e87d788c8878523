#include "lib/proxycache/proxycache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/core/path_error.hpp"
#include "lib/core/pools.hpp"
#include "lib/proxycache/directory_lock.hpp"

namespace proxycache {
namespace {

// Creates `dir` and its missing parents with mode 0750; an existing
// directory is fine.
core::Status makeDirectories(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return core::Fail(core::PathError("mkdir", dir, ENOTDIR));
  }
  if (const auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return core::Fail(core::PathError("mkdir", dir, errno));
  }
  return {};
}

// The cleaned join of `dir` and a plain name is this prefix and the name:
// cleaning never takes away a last element that is a plain name.
std::string filePrefixOf(const std::string& dir) {
  std::string prefix = config::JoinPath(dir, "x");
  prefix.pop_back();
  return prefix;
}

}  // namespace

ProxyCache::ProxyCache(const config::Config& appConfig, slog::Logger logger, std::string cacheDir,
                       CacheLimits limits, journal::OpenedJournal opened,
                       std::unique_ptr<core::FileDescriptor> directoryLock)
    : directoryLock_(std::move(directoryLock)),
      config_(appConfig),
      logger_(std::move(logger)),
      cacheDir_(std::move(cacheDir)),
      filePrefix_(filePrefixOf(cacheDir_)),
      limits_(limits),
      LRU(std::move(opened.lru)),
      Journal(std::move(opened.journal)),
      background_(core::DiskPool()) {}

ProxyCache::~ProxyCache() { background_.Stop(); }

core::Result<std::shared_ptr<ProxyCache>> NewProxyCache(const config::Config& appConfig,
                                                      const slog::Logger& logger, CacheLimits limits) {
  std::string cacheDir = config::JoinPath(appConfig.Service.WorkingDirectory, "proxycache");
  auto cacheLogger = logger.With().Str("lib", "proxycache").Str("cacheDir", cacheDir).Logger();

  if (auto made = makeDirectories(cacheDir); !made) {
    return core::Fail(core::wrap("failed to create directory: ", made.error()));
  }
  // Before the journal is touched: replay may cut or rewrite it.
  auto lock = lockCacheDirectory(cacheDir);
  if (!lock) return core::Fail(lock.error());
  const std::string journalPath = config::JoinPath(cacheDir, "journal");
  const int fd = ::open(journalPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0750);
  if (fd < 0) {
    return core::Fail(core::wrap("failed to open journal file for writing: ",
                                 core::PathError("open", journalPath, errno)));
  }
  auto opened = journal::NewJournal(
      fd, journalPath,
      {journal::WithLRUSize(limits.entries), journal::WithCleanEntriesMaxSize(limits.bytes)});
  if (!opened) return core::Fail(core::wrap("failed to initialize journal: ", opened.error()));

  return std::shared_ptr<ProxyCache>(new ProxyCache(appConfig, std::move(cacheLogger), std::move(cacheDir),
                                                    limits, std::move(*opened), std::move(*lock)));
}

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::ProxyURL(
    std::string destURI, core::Result<httpclient::Url> destination) {
  std::string uriHash = assetHash(destURI);
  if (ContentPtr copy = findVerifiedCopy(uriHash)) co_return copy;
  // The lookup starts on the disk pool: a hit never waits behind a fetch.
  // (A named lambda: GCC 12 destroys lambda temporaries inside a co_await
  // expression twice.) The single flight calls it at most once, so it may
  // hand its captures on.
  auto work = [self = shared_from_this(), destURI = std::move(destURI),
               destination = std::move(destination), uriHash]() mutable {
    return lookup(self, std::move(destURI), std::move(destination), uriHash);
  };
  auto result = co_await sf_.Do(uriHash, core::DiskPool().get_executor(), work);
  if (!result) co_return core::Fail(core::wrap("failed to retrieve asset: ", result.error()));
  co_return result;
}

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::ProxyURL(std::string destURI) {
  auto destination = httpclient::Url::Parse(destURI);
  return ProxyURL(std::move(destURI), std::move(destination));
}

boost::asio::awaitable<core::Status> ProxyCache::Store(std::string destURI,
                                                       core::Result<httpclient::Url> destination) {
  auto result = co_await ProxyURL(std::move(destURI), std::move(destination));
  if (!result) co_return core::Fail(core::wrap("failed to store URL:  ", result.error()));
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> ProxyCache::Store(std::string destURI) {
  auto destination = httpclient::Url::Parse(destURI);
  return Store(std::move(destURI), std::move(destination));
}

// Marks a key as being fetched for as long as it lives.
class ProxyCache::FetchingMark {
 public:
  FetchingMark(ProxyCache& cache, const std::string& uriHash) : cache_(cache), uriHash_(uriHash) {
    std::lock_guard lock(cache_.fetchingMu_);
    cache_.fetching_.insert(uriHash_);
  }
  ~FetchingMark() {
    std::lock_guard lock(cache_.fetchingMu_);
    cache_.fetching_.erase(uriHash_);
    cache_.invalidatedWhileFetching_.erase(uriHash_);
  }
  FetchingMark(const FetchingMark&) = delete;
  FetchingMark& operator=(const FetchingMark&) = delete;

 private:
  ProxyCache& cache_;
  const std::string& uriHash_;
};

boost::asio::awaitable<core::Result<ContentPtr>> ProxyCache::lookup(
    std::shared_ptr<ProxyCache> self, std::string destURI,
    core::Result<httpclient::Url> destination, std::string uriHash) {
  auto hit = self->retrieveEntryFromCache(uriHash);
  if (!hit) co_return core::Fail(hit.error());
  if (*hit) co_return *hit;
  std::optional<core::Result<entryContent>> fetched;
  {
    FetchingMark mark(*self, uriHash);
    fetched = co_await self->updateCachedEntry(std::move(destURI), std::move(destination), uriHash);
  }
  // Once the fetch has read its file back and no longer counts as under way:
  // an entry larger than the whole budget is then evicted like any other.
  self->requestEviction();
  if (!*fetched) co_return core::Fail(fetched->error());
  co_return std::make_shared<const entryContent>(std::move(**fetched));
}

core::Status ProxyCache::logCleanUnlessInvalidated(const std::string& key, journal::JournalEntry entry) {
  // Under the lock Invalidate takes, so an invalidation lands either before
  // this check or after the clean record.
  std::lock_guard lock(fetchingMu_);
  if (invalidatedWhileFetching_.contains(key)) return {};
  return Journal->LogClean(key, entry);
}

std::string ProxyCache::cacheFilePath(std::string_view uriHash) const {
  // Every hit needs its file's path: for a plain name (every name the cache
  // gives a file) the cleaned directory's prefix does, without cleaning the
  // whole path again.
  const bool plain = !uriHash.empty() && uriHash != "." && uriHash != ".." &&
                     uriHash.find('/') == std::string_view::npos;
  if (!plain) return config::JoinPath(cacheDir_, uriHash);
  std::string path;
  path.reserve(filePrefix_.size() + uriHash.size());
  path.append(filePrefix_).append(uriHash);
  return path;
}

void ProxyCache::removeCacheFile(std::string_view name) {
  const std::string path = cacheFilePath(name);
  if (::unlink(path.c_str()) == 0) {
    logger_.Debug().Msgf("removed file: {}", name);
  } else if (errno != ENOENT) {
    logger_.Warn().Err(core::ErrnoError("remove " + path + ": ", errno)).Msgf("could not remove file: {}", name);
  }
}

}  // namespace proxycache
