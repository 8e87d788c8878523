#include "lib/proxyhandler/stored_body_source.hpp"

#include "lib/core/pools.hpp"

namespace proxyhandler {
namespace {

class StoredPayloadSource final : public http::BodySource {
 public:
  StoredPayloadSource(std::unique_ptr<proxycache::PayloadReader> reader,
                      std::optional<proxycache::StoredFile::Stretch> stretch)
      : reader_(std::move(reader)), stretch_(stretch) {}

  std::optional<FileStretch> Stretch() const override {
    if (!stretch_) return std::nullopt;
    return FileStretch{stretch_->fd, stretch_->offset};
  }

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
  // Its descriptor stays open while the reader holds the file.
  const std::optional<proxycache::StoredFile::Stretch> stretch_;
};

}  // namespace

std::shared_ptr<http::BodySource> StoredBodySource(
    std::unique_ptr<proxycache::PayloadReader> reader,
    std::optional<proxycache::StoredFile::Stretch> stretch) {
  return std::make_shared<StoredPayloadSource>(std::move(reader), stretch);
}

}  // namespace proxyhandler
