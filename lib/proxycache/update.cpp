// Fetching an asset and storing it: the key is dirty from the start of the
// fetch until the file is written and flushed, so a half-written file is
// never served.

#include <fcntl.h>

#include <cerrno>

#include "lib/core/context.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/proxycache/cache_file_writer.hpp"
#include "lib/proxycache/file_descriptor.hpp"
#include "lib/proxycache/path_error.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace proxycache {

core::Result<entryContent> ProxyCache::updateCachedEntry(const std::string& destURI, const std::string& uriHash) {
  const auto log = logger_.WithStr("url", destURI);

  if (auto marked = Journal->LogDirty(uriHash); !marked) {
    log.Warn().Err(marked.error()).Msg("journal entry not marked as dirty");
  }

  auto response = httpclient::Get(core::Context::Background(), destURI);
  if (!response) {
    log.Err(response.error()).Msg("HTTP request failed");
    return core::Fail(response.error());
  }
  if (response->statusCode != 200) {
    core::Error err(fmt::format("unexpected status code: {}", response->statusCode));
    log.Err(err).Msg("failed to retrieve HTTP response contents");
    return core::Fail(err);
  }
  removeExcludedHeaders(response->header);

  // Framing is checked before the file is touched: a body that is not what
  // the upstream announced leaves any earlier file as it was.
  auto layout = layoutCacheFile(*response);
  if (!layout) {
    auto err = core::wrap("write: ", layout.error());
    log.Err(err).Msg("unable to write to cache file");
    return core::Fail(err);
  }

  {
    const std::string path = cacheFilePath(uriHash);
    const fileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0750));
    if (file.get() < 0) {
      auto err = core::wrap("open: ", pathError("open", path));
      log.Err(err).Msg("cache file was not created");
      return core::Fail(err);
    }
    if (auto written = writeCacheFile(file.get(), *layout); !written) {
      auto err = core::wrap("write: ", written.error());
      log.Err(err).Msg("unable to write to cache file");
      return core::Fail(err);
    }
    // The entry may only be recorded clean once its bytes are durable.
    if (::fsync(file.get()) != 0) {
      auto err = core::wrap("sync: ", pathError("sync", path));
      log.Err(err).Msg("unable to sync cache file");
      return core::Fail(err);
    }
  }

  const journal::JournalEntry entry{.Size = layout->Size(), .Checksum = layout->Checksum()};
  if (auto logged = Journal->LogClean(uriHash, entry); !logged) {
    auto err = core::wrap("clean: ", logged.error());
    log.Err(err).Msg("failed to log clean entry to journal");
    return core::Fail(err);
  }

  auto body = std::make_shared<const std::string>(std::move(response->body));
  return entryContent{std::move(response->header), body, *body};
}

}  // namespace proxycache
