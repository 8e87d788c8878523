#include "lib/proxycache/cache_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "lib/core/path_error.hpp"
#include "lib/proxycache/cache_file_writer.hpp"
#include "lib/proxycache/crc32.hpp"

namespace proxycache {
namespace {

// File bytes gathered before one write call.
constexpr std::size_t outputBufferSize = 128 * 1024;

}  // namespace

CacheFileSink::CacheFileSink(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}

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
  header_ = stored.header;

  file_.emplace(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0750));
  if (file_->get() < 0) {
    auto err = core::PathError("open", path_, errno);
    file_.reset();
    openFailure_ = core::wrap("open: ", err);
    return core::Fail(*openFailure_);
  }
  out_.reserve(outputBufferSize);
  return emit(cacheFileHead(stored));
}

core::Status CacheFileSink::Write(std::string_view bytes) {
  if (!storing_) return {};
  bodySize_ += static_cast<std::int64_t>(bytes.size());
  if (bodySize_ > limits_.maxBodyBytes) {
    return writeFailed(core::Error(fmt::format("body exceeds the cache's budget of {} bytes", limits_.maxBodyBytes)));
  }
  if (bodyKept_) {
    if (static_cast<std::size_t>(bodySize_) <= limits_.keepInMemory) {
      body_.append(bytes);
    } else {
      bodyKept_ = false;
      std::string().swap(body_);
    }
  }
  if (!chunked_) return emit(bytes);
  while (!bytes.empty()) {
    const auto take = std::min(bytes.size(), cacheFileChunkSize - chunk_.size());
    chunk_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (chunk_.size() == cacheFileChunkSize) {
      if (auto emitted = emitChunk(); !emitted) return emitted;
    }
  }
  return {};
}

core::Status CacheFileSink::Finish(const httpclient::Response& ended) {
  if (!file_) return core::Fail("no file was written");
  if (chunked_) {
    if (auto emitted = emitChunk(); !emitted) return emitted;
    if (auto emitted = emit(lastChunk(ended.trailer)); !emitted) return emitted;
  } else if (contentLength_ && *contentLength_ != bodySize_) {
    return writeFailed(
        core::Error(fmt::format("http: ContentLength={} with Body length {}", *contentLength_, bodySize_)));
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(file_->get()) != 0) return core::Fail(core::wrap("sync: ", core::PathError("sync", path_, errno)));
  return {};
}

std::optional<std::string> CacheFileSink::TakeBody() {
  if (!bodyKept_) return std::nullopt;
  return std::move(body_);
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
  out_.append(bytes);
  if (out_.size() >= outputBufferSize) return flush();
  return {};
}

core::Status CacheFileSink::flush() {
  std::string_view rest = out_;
  while (!rest.empty()) {
    const ssize_t n = ::write(file_->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailed(core::ErrnoError("", errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  out_.clear();
  return {};
}

}  // namespace proxycache
