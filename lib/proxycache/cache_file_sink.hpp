#pragma once
// Streams an upstream answer into its cache file while it arrives: the head
// first (the framing fields are known before the body starts), then the
// body as it comes, chunk-framed when the upstream chunked it, with the size
// and CRC-32 of the file's bytes kept as they are written. Memory stays at
// a few buffers whatever the asset's size.
//
// The upstream client calls Begin and Write on its network thread; Finish
// (which flushes the file to stable storage) runs on a disk thread after the
// answer ended. Only a 200 answer opens the file: any other is read and
// dropped, and an existing file stays as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/httpclient/body_sink.hpp"
#include "lib/proxycache/header_map.hpp"

namespace proxycache {

class CacheFileSink final : public httpclient::BodySink {
 public:
  struct Limits {
    // A decoded body beyond this many bytes fails the fetch: it could never
    // stay in the cache, and a small gzip answer must not fill the disk.
    std::int64_t maxBodyBytes;
    // A body up to this size is also kept in memory for the fetch's waiters.
    std::size_t keepInMemory;
  };

  CacheFileSink(std::string path, Limits limits);

  core::Status Begin(const httpclient::Response& head) override;
  core::Status Write(std::string_view bytes) override;

  // After the answer ended well: the last chunk and the trailer, the length
  // check, the last write and fsync. Blocks on the disk.
  core::Status Finish(const httpclient::Response& ended);

  // Whether the file was opened (and so truncated).
  bool Touched() const { return file_.has_value(); }
  // The sink's own failure, when the file could not be opened ("open: ...")
  // or written ("write: ..."), the error the request ended with.
  const std::optional<core::Error>& OpenFailure() const { return openFailure_; }
  const std::optional<core::Error>& WriteFailure() const { return writeFailure_; }

  // The fields stored in the file (excluded fields gone).
  const HeaderMap& Header() const { return header_; }
  std::int64_t Size() const { return size_; }
  std::uint32_t Checksum() const { return checksum_; }
  // The body, when it fit Limits::keepInMemory.
  std::optional<std::string> TakeBody();

 private:
  core::Status writeFailed(core::Error err);
  // Adds file bytes to the output buffer, writing it out when full.
  core::Status emit(std::string_view bytes);
  core::Status emitChunk();
  core::Status flush();

  const std::string path_;
  const Limits limits_;
  bool storing_ = false;  // a 200 answer whose body goes to the file
  bool chunked_ = false;
  std::optional<std::int64_t> contentLength_;
  std::optional<core::FileDescriptor> file_;
  HeaderMap header_;

  std::string chunk_;  // body bytes of the chunk being gathered
  std::string out_;    // file bytes not yet written
  std::int64_t bodySize_ = 0;
  std::int64_t size_ = 0;
  std::uint32_t checksum_ = 0;
  std::string body_;
  bool bodyKept_ = true;

  std::optional<core::Error> openFailure_;
  std::optional<core::Error> writeFailure_;
};

}  // namespace proxycache
