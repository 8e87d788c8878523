#include "lib/proxyhandler/stored_body_source.hpp"

#include "lib/core/pools.hpp"

namespace proxyhandler {
namespace {

class StoredPayloadSource final : public http::BodySource {
 public:
  explicit StoredPayloadSource(std::unique_ptr<proxycache::PayloadReader> reader) : reader_(std::move(reader)) {}

  boost::asio::awaitable<core::Result<http::BodyChunk>> Next() override {
    // Named before co_await: GCC 12 destroys a lambda inside the expression twice.
    auto read = [reader = reader_] { return reader->Next(); };
    auto piece = co_await core::Offload(core::DiskPool(), read);
    if (!piece) co_return core::Fail(core::Error(piece.error().message));
    if (piece->data.empty()) co_return core::Fail(core::Error("the cached copy ended early"));
    co_return http::BodyChunk{std::move(piece->owner), piece->data};
  }

 private:
  // Shared with the read on the disk pool, which may outlive a response
  // whose connection closed meanwhile.
  std::shared_ptr<proxycache::PayloadReader> reader_;
};

}  // namespace

std::shared_ptr<http::BodySource> StoredBodySource(std::unique_ptr<proxycache::PayloadReader> reader) {
  return std::make_shared<StoredPayloadSource>(std::move(reader));
}

}  // namespace proxyhandler
