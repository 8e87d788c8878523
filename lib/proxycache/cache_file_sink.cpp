#include "lib/proxycache/cache_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/core/path_error.hpp"
#include "lib/proxycache/cache_file_writer.hpp"
#include "lib/proxycache/crc32.hpp"

namespace proxycache {
namespace {

// File bytes gathered before one write call.
constexpr std::size_t kOutputBufferSize = 128 * 1024;
// A piece of the file shorter than this is gathered with the next ones
// rather than written alone: a slow upstream's body arrives a few segments
// at a time, and a write for each would cost more than holding a buffer
// while it trickles in. A longer one is written from where it lies.
constexpr std::size_t kWriteAtOnceBytes = 32 * 1024;

}  // namespace

CacheFileSink::CacheFileSink(std::string path, Limits limits, std::shared_ptr<http::BodyBudget> kept)
    : path_(std::move(path)), limits_(limits), keptBudget_(std::move(kept)), keptShare_(*keptBudget_) {}

core::Status CacheFileSink::Begin(const httpclient::Response& head) {
  if (head.statusCode != 200) return {};
  storing_ = true;
  chunked_ = head.chunked;
  contentLength_ = head.contentLength;
  if (contentLength_ && *contentLength_ > limits_.maxBodyBytes) {
    return writeFailed(core::Error(fmt::format("body of {} bytes exceeds the cache's budget of {} bytes",
                                               *contentLength_, limits_.maxBodyBytes)));
  }
  httpclient::Response stored = head;
  removeExcludedHeaders(stored.header);
  const std::string fileHead = cacheFileHead(stored);
  header_ = std::move(stored.header);

  // The file is surely a new one of its own (O_EXCL): an old one in the way
  // goes first. The key is dirty, so nothing may serve the old one anew.
  auto create = [this] {
    return ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0750);
  };
  int fd = create();
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      openFailure_ = core::wrap("open: ", core::PathError("unlink", path_, errno));
      return core::Fail(*openFailure_);
    }
    fd = create();
  }
  file_.emplace(fd);
  if (file_->Get() < 0) {
    auto err = core::PathError("open", path_, errno);
    file_.reset();
    openFailure_ = core::wrap("open: ", err);
    return core::Fail(*openFailure_);
  }
  headSize_ = fileHead.size();
  std::size_t capacity = kOutputBufferSize;
  if (!chunked_ && contentLength_) {
    // Known in full before the body starts: one buffer of the file's size.
    const std::int64_t fileSize = static_cast<std::int64_t>(headSize_) + *contentLength_;
    if (fileSize <= limits_.keepAnnounced && keptShare_.Grow(static_cast<std::uint64_t>(fileSize))) {
      keeping_ = Keeping::FileImage;
    }
    capacity = static_cast<std::size_t>(keeping_ == Keeping::FileImage
                                            ? fileSize
                                            : std::min<std::int64_t>(fileSize, kOutputBufferSize));
  } else if (keptShare_.Grow(static_cast<std::uint64_t>(limits_.keepUnannounced))) {
    keeping_ = Keeping::Body;
  }
  out_.capacity = capacity;
  return emit(fileHead);
}

bool CacheFileSink::offersRoom() const {
  // Chunks are framed in the file, and a kept body of unknown length is
  // gathered apart: both take their bytes through Write.
  return storing_ && !chunked_ && keeping_ != Keeping::Body && !writeFailure_;
}

std::span<char> CacheFileSink::Room() {
  if (!offersRoom()) return {};
  holdBuffer();
  return {out_.bytes.get() + out_.size, out_.capacity - out_.size};
}

std::span<char> CacheFileSink::RoomForNow() {
  // Only a kept image takes bytes that have arrived in place; any other
  // body comes through Write from the client's shared room, a long piece of
  // it written from there: fetches in flight then hold no buffer of their own.
  return keeping_ == Keeping::FileImage ? Room() : std::span<char>();
}

core::Status CacheFileSink::Placed(std::size_t n) {
  if (auto counted = countBody({out_.bytes.get() + out_.size, n}); !counted) return counted;
  out_.size += n;
  return appended(n);
}

core::Status CacheFileSink::countBody(std::string_view bytes) {
  if (prefix_.size() < kPayloadPrefixBytes)
    prefix_.append(bytes.substr(0, kPayloadPrefixBytes - prefix_.size()));
  bodySize_ += static_cast<std::int64_t>(bytes.size());
  if (bodySize_ > limits_.maxBodyBytes) {
    return writeFailed(core::Error(fmt::format("body exceeds the cache's budget of {} bytes", limits_.maxBodyBytes)));
  }
  return {};
}

core::Status CacheFileSink::Write(std::string_view bytes) {
  if (!storing_) return {};
  if (auto counted = countBody(bytes); !counted) return counted;
  if (keeping_ == Keeping::Body) {
    if (bodySize_ <= limits_.keepUnannounced) {
      body_.append(bytes);
    } else {
      stopKeeping();
    }
  }
  if (!chunked_) return emit(bytes);
  while (!bytes.empty()) {
    const auto take = std::min(bytes.size(), kCacheFileChunkSize - chunk_.size());
    chunk_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (chunk_.size() == kCacheFileChunkSize) {
      if (auto emitted = emitChunk(); !emitted) return emitted;
    }
  }
  return {};
}

core::Status CacheFileSink::Complete(const httpclient::Response& ended) {
  if (!file_) return core::Fail("no file was written");
  if (chunked_) {
    if (auto emitted = emitChunk(); !emitted) return emitted;
    if (auto emitted = emit(lastChunk(ended.trailer)); !emitted) return emitted;
  } else if (contentLength_ && *contentLength_ != bodySize_) {
    return writeFailed(
        core::Error(fmt::format("http: ContentLength={} with Body length {}", *contentLength_, bodySize_)));
  }
  return flush();
}

std::optional<CacheFileSink::KeptBody> CacheFileSink::TakeBody() {
  const Keeping kept = std::exchange(keeping_, Keeping::None);
  if (kept == Keeping::FileImage) {
    std::shared_ptr<const char[]> storage(out_.bytes.release());
    return KeptBody{storage, std::string_view(storage.get(), out_.size).substr(headSize_)};
  }
  if (kept == Keeping::Body) {
    auto storage = std::make_shared<const std::string>(std::move(body_));
    return KeptBody{storage, *storage};
  }
  return std::nullopt;
}

StoredFile::WrittenFile CacheFileSink::TakeFile() {
  StoredFile::WrittenFile written{.fd = std::move(*file_),
                                  .path = path_,
                                  .entry = {.Size = size_, .Checksum = checksum_},
                                  .header = std::move(header_),
                                  .headBytes = headSize_,
                                  .chunked = chunked_,
                                  .payloadSize = static_cast<std::uint64_t>(bodySize_),
                                  .prefix = std::move(prefix_)};
  return written;
}

void CacheFileSink::stopKeeping() {
  keeping_ = Keeping::None;
  std::string().swap(body_);
  keptShare_.Release();
}

core::Status CacheFileSink::writeFailed(core::Error err) {
  writeFailure_ = core::wrap("write: ", err);
  return core::Fail(*writeFailure_);
}

core::Status CacheFileSink::emitChunk() {
  if (chunk_.empty()) return {};
  if (auto emitted = emit(chunkSizeLine(chunk_.size())); !emitted) return emitted;
  if (auto emitted = emit(chunk_); !emitted) return emitted;
  chunk_.clear();
  return emit("\r\n");
}

core::Status CacheFileSink::emit(std::string_view bytes) {
  if (keeping_ == Keeping::FileImage) {
    if (bytes.size() > out_.capacity - out_.size)
      return writeFailed(core::Error("body longer than its announced length"));
  } else if (!chunked_ && bytes.size() >= std::min(kWriteAtOnceBytes, out_.capacity)) {
    // A large piece of a body that is its own framing goes to the file from
    // where it lies, in one write with the bytes gathered before it, rather
    // than be copied into the buffer. A chunk-framed file is gathered a
    // buffer's worth of chunks at a time, its chunks being small.
    size_ += static_cast<std::int64_t>(bytes.size());
    checksum_ = crc32(bytes, checksum_);
    const std::string_view gathered(out_.bytes.get() + out_.written, out_.size - out_.written);
    if (auto written = writeOut(gathered, bytes); !written) return written;
    releaseBuffer();
    return {};
  } else if (bytes.size() > out_.capacity - out_.size) {
    // The buffer never grows past its first size; a piece as large as the
    // buffer goes to the file without being copied.
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= out_.capacity) {
      size_ += static_cast<std::int64_t>(bytes.size());
      checksum_ = crc32(bytes, checksum_);
      return writeOut(bytes, {});
    }
  }
  holdBuffer();
  std::memcpy(out_.bytes.get() + out_.size, bytes.data(), bytes.size());
  out_.size += bytes.size();
  return appended(bytes.size());
}

core::Status CacheFileSink::appended(std::size_t n) {
  const std::string_view bytes(out_.bytes.get() + out_.size - n, n);
  size_ += static_cast<std::int64_t>(n);
  checksum_ = crc32(bytes, checksum_);
  // A kept image is written a buffer's worth at a time; any other buffer
  // once full, so that there is room again.
  const bool due = keeping_ == Keeping::FileImage ? out_.size - out_.written >= kOutputBufferSize
                                                  : out_.size == out_.capacity;
  return due ? flush() : core::Status{};
}

core::Status CacheFileSink::flush() {
  if (out_.size == out_.written) return {};
  const std::string_view unwritten(out_.bytes.get() + out_.written, out_.size - out_.written);
  if (auto written = writeOut(unwritten, {}); !written) return written;
  if (keeping_ == Keeping::FileImage) {
    out_.written = out_.size;
  } else {
    releaseBuffer();
  }
  return {};
}

void CacheFileSink::releaseBuffer() {
  // Emptied: given back, so that a fetch that waits holds none.
  out_.bytes.reset();
  out_.size = 0;
  out_.written = 0;
}

void CacheFileSink::holdBuffer() {
  if (!out_.bytes) out_.bytes = std::make_unique_for_overwrite<char[]>(out_.capacity);
}

core::Status CacheFileSink::writeOut(std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    std::array<iovec, 2> pieces{iovec{const_cast<char*>(first.data()), first.size()},
                                iovec{const_cast<char*>(second.data()), second.size()}};
    const ssize_t n = ::writev(file_->Get(), pieces.data(), 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailed(core::ErrnoError("", errno));
    }
    auto done = static_cast<std::size_t>(n);
    const std::size_t fromFirst = std::min(done, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(done - fromFirst);
  }
  return {};
}

}  // namespace proxycache
