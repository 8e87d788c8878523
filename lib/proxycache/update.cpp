// Fetching an asset and storing it: the key is dirty from the start of the
// fetch until the file is written and flushed, so a half-written file is
// never served. The body goes to the file while it arrives (CacheFileSink);
// this coroutine runs on the fetch thread and holds it only for the
// journal's records: the upstream's answer and the file's flush are waited
// for without it.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "lib/core/context.hpp"
#include "lib/core/path_error.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/proxycache/cache_file_sink.hpp"
#include "lib/proxycache/file_syncer.hpp"
#include "lib/proxycache/proxycache.hpp"

namespace proxycache {
namespace {

// A fetch keeps for its waiters the whole file's bytes in memory when the
// body's length is announced and the file is up to kKeptBytes, and a body
// of unknown length up to the same (its file is chunk-framed, so it could
// only be read back in pieces). A larger one is sent to them from the file
// it was written to: memory per fetch stays at a few buffers whatever the
// asset's size, where holding every fetch's whole body for its waiters made
// a process that fetches many assets at once grow by their sum, a page
// fault for each 4 KiB of it. Served without TLS, a file over
// kKeptFileBytesSentPlainly goes from the file by sendfile, which costs less
// than sending it from memory; over TLS its bytes must pass through memory
// to be sealed, and reading them back from the file on the disk pool costs
// more than keeping them.
constexpr std::int64_t kKeptBytes = 256 * 1024;
constexpr std::int64_t kKeptFileBytesSentPlainly = 32 * 1024;

}  // namespace

boost::asio::awaitable<core::Result<entryContent>> ProxyCache::updateCachedEntry(
    std::string destURI, core::Result<httpclient::Url> destination, std::string uriHash) {
  const auto log = logger_.WithStr("url", destURI);
  const std::string path = store_->CacheFilePath(uriHash);

  if (auto marked = store_->LogDirty(uriHash); !marked) {
    log.Warn().Err(marked.error()).Msg("journal entry not marked as dirty");
  }
  // A failed fetch that left no file behind is forgotten (ForgetIfNoFile).
  auto forgetIfNoFile = [&](const CacheFileSink& sink) {
    if (!sink.Touched()) store_->ForgetIfNoFile(uriHash);
  };

  const CacheFileSink::Limits sinkLimits{
      .maxBodyBytes = limits_.bytes,
      .keepAnnounced = config_.SSL.Enabled ? kKeptBytes : kKeptFileBytesSentPlainly,
      .keepUnannounced = kKeptBytes};
  auto sink = std::make_shared<CacheFileSink>(path, sinkLimits, fetchedBodies_);
  // Every argument is named first: GCC 12 destroys temporaries of a
  // co_await expression twice.
  const httpclient::GetOptions options{.redirectTrustedDomain = config::ASSET_DOMAIN};
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto context = core::Context::Background();
  auto fetch = httpclient::AsyncGet(executor, context, std::move(destination), sink, options,
                                    boost::asio::use_awaitable);
  auto response = co_await std::move(fetch);
  if (sink->OpenFailure()) {
    log.Err(*sink->OpenFailure()).Msg("cache file was not created");
    forgetIfNoFile(*sink);
    co_return core::Fail(*sink->OpenFailure());
  }
  if (sink->WriteFailure()) {
    log.Err(*sink->WriteFailure()).Msg("unable to write to cache file");
    forgetIfNoFile(*sink);
    co_return core::Fail(*sink->WriteFailure());
  }
  if (!response) {
    log.Err(response.error()).Msg("HTTP request failed");
    forgetIfNoFile(*sink);
    co_return core::Fail(response.error());
  }
  if (response->statusCode != 200) {
    core::Error err(fmt::format("unexpected status code: {}", response->statusCode));
    log.Err(err).Msg("failed to retrieve HTTP response contents");
    forgetIfNoFile(*sink);
    co_return core::Fail(err);
  }

  if (auto completed = sink->Complete(*response); !completed) {
    log.Err(sink->WriteFailure() ? *sink->WriteFailure() : completed.error())
        .Msg("unable to write to cache file");
    co_return core::Fail(completed.error());
  }
  // The entry may only be recorded clean once its bytes are durable.
  auto sync = syncer_->AsyncSync(sink->Descriptor(), boost::asio::use_awaitable);
  if (const int errnum = co_await std::move(sync); errnum != 0) {
    auto err = core::wrap("sync: ", core::PathError("sync", path, errnum));
    log.Err(err).Msg("unable to sync cache file");
    co_return core::Fail(err);
  }

  const journal::JournalEntry entry{.Size = sink->Size(), .Checksum = sink->Checksum()};
  if (auto logged = store_->LogCleanUnlessInvalidated(uriHash, entry); !logged) {
    auto err = core::wrap("clean: ", logged.error());
    log.Err(err).Msg("failed to log clean entry to journal");
    co_return core::Fail(err);
  }

  // Exactly the bytes whose size and CRC-32 were just journalled: they
  // need no second look at the file.
  if (auto kept = sink->TakeBody()) co_return entryContent{sink->Header(), kept->storage, kept->payload};
  co_return store_->WrittenEntry(uriHash, sink->TakeFile());
}

}  // namespace proxycache
