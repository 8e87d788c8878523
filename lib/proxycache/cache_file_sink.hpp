#pragma once
// Streams an upstream answer into its cache file while it arrives: the head
// first (the framing fields are known before the body starts), then the
// body as it comes, chunk-framed when the upstream chunked it, with the size
// and CRC-32 of the file's bytes kept as they are written. Memory stays at
// a few buffers whatever the asset's size, plus, for a body small enough,
// the file's bytes themselves: the fetch's waiters are served from exactly
// the bytes whose size and CRC-32 went to the journal, so the file need not
// be read back and checked again.
//
// The upstream client calls Begin and Write on its network thread, and
// Complete follows there after the answer ended. Only a 200 answer opens
// the file: any other is read and dropped, and an existing file stays as it
// was. The file a 200 answer writes is a new one in place of the old, never
// the old one rewritten: a response still being sent from the old file (a
// hit's or an earlier fetch's) keeps sending the bytes it was checked for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"
#include "lib/http/message/body_budget.hpp"
#include "lib/httpclient/body_sink.hpp"
#include "lib/proxycache/header_map.hpp"
#include "lib/proxycache/stored_file.hpp"

namespace proxycache {

class CacheFileSink final : public httpclient::BodySink {
 public:
  struct Limits {
    // A decoded body beyond this many bytes fails the fetch: it could never
    // stay in the cache, and a small gzip answer must not fill the disk.
    std::int64_t maxBodyBytes;
    // A body of announced length whose file is up to this size is kept in
    // memory for the fetch's waiters...
    std::int64_t keepAnnounced;
    // ...and one of unknown length (chunked, gzip, up to the close) while
    // it stays within this size.
    std::int64_t keepUnannounced;
  };

  // The kept bodies of all fetches in flight stay within `kept`; a body
  // that finds it spent is read back from its file instead.
  CacheFileSink(std::string path, Limits limits, std::shared_ptr<http::BodyBudget> kept);

  core::Status Begin(const httpclient::Response& head) override;
  core::Status Write(std::string_view bytes) override;
  // The output buffer's free part: the rest of the file image when it is
  // kept, else the room left before the next write to the file.
  std::span<char> Room() override;
  // Only a kept image: any other body's bytes come through Write.
  std::span<char> RoomForNow() override;
  core::Status Placed(std::size_t n) override;

  // After the answer ended well: the last chunk and the trailer, the length
  // check and the last write. The file still needs flushing to stable
  // storage (its descriptor below) before the journal may vouch for it.
  core::Status Complete(const httpclient::Response& ended);
  // The open file, while Touched().
  int Descriptor() const { return file_->Get(); }

  // Whether the file was opened (the old one gone).
  bool Touched() const { return file_.has_value(); }
  // The sink's own failure, when the file could not be opened ("open: ...")
  // or written ("write: ..."), the error the request ended with.
  const std::optional<core::Error>& OpenFailure() const { return openFailure_; }
  const std::optional<core::Error>& WriteFailure() const { return writeFailure_; }

  // The fields stored in the file (excluded fields gone).
  const HeaderMap& Header() const { return header_; }
  std::int64_t Size() const { return size_; }
  std::uint32_t Checksum() const { return checksum_; }
  struct KeptBody {
    std::shared_ptr<const void> storage;
    std::string_view payload;  // within storage
  };
  // The body, when it was kept (see Limits).
  std::optional<KeptBody> TakeBody();
  // The file as written, its descriptor and fields taken (Header() is
  // empty after), after Complete and the flush: what the waiters read when
  // no body was kept.
  StoredFile::WrittenFile TakeFile();

 private:
  // Whether the body is kept, and where.
  enum class Keeping {
    None,
    FileImage,  // out_ holds the whole file (announced length, not chunked)
    Body,       // body_ holds the body (unknown length)
  };
  // File bytes gathered for the next write; while the file image is kept,
  // the whole file so far. `bytes` is null while no buffer is held.
  struct Output {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::size_t written = 0;  // of `size`, those already in the file
  };

  void stopKeeping();
  // Whether a body's bytes may be read in place.
  bool offersRoom() const;
  // Allocates the output buffer unless it is held; one that is not the kept
  // image goes back whenever it is emptied (flush).
  void holdBuffer();
  core::Status writeFailed(core::Error err);
  // Counts `bytes`, the body's next ones, against the cache's budget.
  core::Status countBody(std::string_view bytes);
  // Adds file bytes to the output buffer, writing it out when full.
  core::Status emit(std::string_view bytes);
  // The last `n` bytes of the output buffer are new file bytes.
  core::Status appended(std::size_t n);
  core::Status emitChunk();
  // Writes the buffered bytes not yet written.
  core::Status flush();
  void releaseBuffer();
  // Writes `first`, then `second`, in as few calls as the file takes.
  core::Status writeOut(std::string_view first, std::string_view second);

  const std::string path_;
  const Limits limits_;
  bool storing_ = false;  // a 200 answer whose body goes to the file
  bool chunked_ = false;
  std::optional<std::int64_t> contentLength_;
  std::optional<core::FileDescriptor> file_;
  HeaderMap header_;

  std::string chunk_;  // body bytes of the chunk being gathered
  Output out_;
  std::int64_t bodySize_ = 0;
  std::int64_t size_ = 0;
  std::uint32_t checksum_ = 0;

  Keeping keeping_ = Keeping::None;
  std::shared_ptr<http::BodyBudget> keptBudget_;
  http::BodyBudget::Share keptShare_;
  std::size_t headSize_ = 0;
  std::string body_;
  std::string prefix_;  // the body's first bytes, for a Content-Type to be sniffed

  std::optional<core::Error> openFailure_;
  std::optional<core::Error> writeFailure_;
};

}  // namespace proxycache
