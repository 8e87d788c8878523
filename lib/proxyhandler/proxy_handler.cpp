#include "lib/proxyhandler/proxy_handler.hpp"

#include "lib/http/sniff.hpp"
#include "lib/proxyhandler/stored_body_source.hpp"

namespace proxyhandler {

http::Handler ProxyHandler(std::shared_ptr<proxycache::ProxyCache> cache, slog::Logger logger) {
  return [cache = std::move(cache), logger = std::move(logger)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    auto content = co_await cache->ProxyURL(req.params["*"]);
    if (!content) {
      logger.Err(content.error()).Msg("failed to proxy URL contents");
      // A copy that could not be read for a passing shortage is still good:
      // the client may retry, and nothing was fetched in its place.
      res.WriteHeader(content.error().Is(proxycache::ErrCopyUnavailable) ? 503 : 500);
      co_return;
    }
    const proxycache::ContentPtr& entry = *content;
    for (const auto& [name, values] : entry->Header) {
      if (!values.empty()) res.Header().Set(name, values.front());
    }
    res.WriteHeader(200);
    if (entry->File) {
      // Nothing of the body is at hand when the head goes out: the type is
      // sniffed from the payload's first bytes, as for a body in memory.
      if (!res.Header().Has("Content-Type")) {
        res.Header().Set("Content-Type", http::DetectContentType(entry->File->Prefix()));
      }
      res.WriteStream(entry->File->PayloadSize(), StoredBodySource(entry->File->ReadAll()));
      co_return;
    }
    // The entry owns the payload's bytes; sharing it keeps them alive until
    // the response has been sent.
    res.WriteShared(entry, entry->Payload);
  };
}

}  // namespace proxyhandler
