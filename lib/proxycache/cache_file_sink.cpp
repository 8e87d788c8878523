#include "lib/proxycache/cache_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/core/path_error.hpp"
#include "lib/proxycache/cache_file_writer.hpp"
#include "lib/proxycache/crc32.hpp"

namespace proxycache {
namespace {

// File bytes gathered before one write call.
constexpr std::size_t kOutputBufferSize = 128 * 1024;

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

  file_.emplace(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0750));
  if (file_->Get() < 0) {
    auto err = core::PathError("open", path_, errno);
    file_.reset();
    openFailure_ = core::wrap("open: ", err);
    return core::Fail(*openFailure_);
  }
  headSize_ = fileHead.size();
  if (!chunked_ && contentLength_) {
    // Known in full before the body starts: one buffer of the file's size.
    const std::int64_t fileSize = static_cast<std::int64_t>(headSize_) + *contentLength_;
    if (fileSize <= limits_.keepAnnounced && keptShare_.Grow(static_cast<std::uint64_t>(fileSize))) {
      keeping_ = Keeping::FileImage;
    }
    out_.reserve(static_cast<std::size_t>(
        keeping_ == Keeping::FileImage ? fileSize
                                       : std::min<std::int64_t>(fileSize, kOutputBufferSize)));
  } else {
    if (keptShare_.Grow(static_cast<std::uint64_t>(limits_.keepUnannounced))) keeping_ = Keeping::Body;
    out_.reserve(kOutputBufferSize);
  }
  return emit(fileHead);
}

core::Status CacheFileSink::Write(std::string_view bytes) {
  if (!storing_) return {};
  bodySize_ += static_cast<std::int64_t>(bytes.size());
  if (bodySize_ > limits_.maxBodyBytes) {
    return writeFailed(core::Error(fmt::format("body exceeds the cache's budget of {} bytes", limits_.maxBodyBytes)));
  }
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
    auto storage = std::make_shared<const std::string>(std::move(out_));
    return KeptBody{storage, std::string_view(*storage).substr(headSize_)};
  }
  if (kept == Keeping::Body) {
    auto storage = std::make_shared<const std::string>(std::move(body_));
    return KeptBody{storage, *storage};
  }
  return std::nullopt;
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
  size_ += static_cast<std::int64_t>(bytes.size());
  checksum_ = crc32(bytes, checksum_);
  if (keeping_ == Keeping::FileImage) {
    out_.append(bytes);
    if (out_.size() - written_ >= kOutputBufferSize) return flush();
    return {};
  }
  // The buffer never grows past its first size; a piece as large as the
  // buffer goes to the file without being copied.
  if (out_.size() + bytes.size() > kOutputBufferSize) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= kOutputBufferSize) return writeOut(bytes);
  }
  out_.append(bytes);
  return {};
}

core::Status CacheFileSink::flush() {
  if (auto written = writeOut(std::string_view(out_).substr(written_)); !written) return written;
  if (keeping_ == Keeping::FileImage) {
    written_ = out_.size();
  } else {
    out_.clear();
    written_ = 0;
  }
  return {};
}

core::Status CacheFileSink::writeOut(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_->Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailed(core::ErrnoError("", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace proxycache
