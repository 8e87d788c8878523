#include "lib/proxyhandler/proxy_handler.hpp"

#include <fmt/format.h>

#include "lib/core/pools.hpp"
#include "lib/http/message/byte_range.hpp"
#include "lib/http/message/sniff.hpp"
#include "lib/proxyhandler/stored_body_source.hpp"

namespace proxyhandler {
namespace {

std::uint64_t payloadSize(const proxycache::entryContent& entry) {
  return entry.File ? entry.File->PayloadSize() : entry.Payload.size();
}

std::string_view payloadStart(const proxycache::entryContent& entry) {
  return entry.File ? entry.File->Prefix()
                    : entry.Payload.substr(0, proxycache::kPayloadPrefixBytes);
}

http::ByteRange requestedRange(const std::string& value, const proxycache::entryContent& entry) {
  if (value.empty()) return {};
  return http::ParseByteRange(value, payloadSize(entry));
}

}  // namespace

DestinationHandler ProxyHandler(std::shared_ptr<proxycache::ProxyCache> cache,
                                slog::Logger logger) {
  return [cache = std::move(cache), logger = std::move(logger)](
             http::Request& req, http::Response& res,
             core::Result<httpclient::Url> destination) -> boost::asio::awaitable<void> {
    const std::string& destURI = req.params["*"];
    const std::string rangeValue = req.header.Get("Range");
    proxycache::ContentPtr entry;
    http::ByteRange range;
    // A range is sent only from a copy whose whole file passed its check. A
    // large copy is checked while a whole answer is sent, so for a range it
    // is checked first; one found damaged has been marked dirty, and the
    // second lookup fetches it again.
    for (int attempt = 0;; ++attempt) {
      auto content = co_await cache->ProxyURL(destURI, std::move(destination));
      if (!content) {
        logger.Err(content.error()).Msg("failed to proxy URL contents");
        // A copy that could not be read for a passing shortage is still
        // good: the client may retry, and nothing was fetched in its place.
        res.WriteHeader(content.error().Is(proxycache::ErrCopyUnavailable) ? 503 : 500);
        co_return;
      }
      entry = *content;
      range = requestedRange(rangeValue, *entry);
      if (range.kind != http::ByteRange::Kind::Part || !entry->File || entry->File->Verified())
        break;
      auto check = [file = entry->File] { return file->Verify(); };
      const auto fault = co_await core::Offload(core::DiskPool(), check);
      if (!fault) break;
      if (fault->transient || attempt > 0) {
        logger.Err(core::Error(fault->message)).Msg("failed to proxy URL contents");
        res.WriteHeader(fault->transient ? 503 : 500);
        co_return;
      }
      // The first lookup took the parsed destination; the rare second one
      // has the text parsed again, the same way.
      destination = httpclient::Url::Parse(destURI);
    }

    const std::uint64_t size = payloadSize(*entry);
    if (range.kind == http::ByteRange::Kind::Unsatisfiable) {
      res.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      res.WriteHeader(416);
      co_return;
    }
    for (const auto& [name, values] : entry->Header) {
      if (!values.empty()) res.Header().Set(name, values.front());
    }
    // Sniffed from the payload's start, whichever part is sent and whether
    // or not its bytes are at hand.
    if (!res.Header().Has("Content-Type") && size > 0) {
      res.Header().Set("Content-Type", http::DetectContentType(payloadStart(*entry)));
    }
    res.Header().Set("Accept-Ranges", "bytes");
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (range.kind == http::ByteRange::Kind::Part) {
      first = range.first;
      length = range.last - range.first + 1;
      res.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      res.WriteHeader(206);
    } else {
      res.WriteHeader(200);
    }
    if (entry->File) {
      auto reader = length == size ? entry->File->ReadAll() : entry->File->ReadRange(first, length);
      res.WriteStream(length,
                      StoredBodySource(std::move(reader), entry->File->StretchOf(first, length)));
      co_return;
    }
    // The entry owns the payload's bytes; sharing it keeps them alive until
    // the response has been sent.
    if (entry->PayloadMapped) {
      res.WriteMapped(entry, entry->Payload.substr(first, length));
    } else {
      res.WriteShared(entry, entry->Payload.substr(first, length));
    }
  };
}

}  // namespace proxyhandler
